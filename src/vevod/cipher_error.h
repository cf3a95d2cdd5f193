// CipherError: the error of the Noise state, the Noise frame encoder and
// media encryption: a refusal of their own, or the CryptoError of the
// primitive that stopped them. message() is the exact text the exports throw.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/crypto_error.h"

namespace vevod_engine {

inline constexpr const char* kInvalidPeerKey = "Invalid 32-byte peer key";
inline constexpr const char* kNoiseFinished = "Noise handshake already finished";
inline constexpr const char* kNoiseFrameTooLong = "Noise frame exceeds 3-byte length limit";
inline constexpr const char* kBadMediaKey = "mediaKey must be 32 bytes";

struct CipherError {
  enum class Code : uint8_t {
    Crypto,             // the primitive's error, in `crypto`
    HandshakeFinished,  // kNoiseFinished
    InvalidPeerKey,     // kInvalidPeerKey
    FrameTooLong,       // kNoiseFrameTooLong
    MediaKeySize,       // kBadMediaKey
  };

  Code code;
  crypto::CryptoError::Code crypto{};  // Code::Crypto only

  explicit CipherError(Code c) : code(c) {}
  // A primitive's failure passes up as it is.
  CipherError(crypto::CryptoError e) : code(Code::Crypto), crypto(e.code) {}

  std::string_view message() const;
  bool operator==(const CipherError&) const = default;
};

}  // namespace vevod_engine

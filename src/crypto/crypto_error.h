// CryptoError: the error of the cipher and key-derivation functions, a code
// with one fixed text each. message() is the exact text the callers pass on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vevod_engine::crypto {

inline constexpr const char* kGcmAuthFailure = "AES-GCM authentication failed";

struct CryptoError {
  enum class Code : uint8_t {
    KeySize,               // "AES-256-GCM key must be 32 bytes"
    CipherFailure,         // "AES-256-GCM operation failed"
    AuthenticationFailed,  // kGcmAuthFailure: a short input or a tag mismatch
    HkdfLength,            // "Invalid HKDF output length"
    // A new code goes last, with its text at the end of crypto_error.cc's
    // table (whose check names the last code).
  };

  Code code;

  std::string_view message() const;
  // The text, for a layer that carries the failure on as a text of its own
  // error (the session store's sealing, encryption at rest).
  operator std::string() const { return std::string(message()); }
  bool operator==(const CryptoError&) const = default;
};

}  // namespace vevod_engine::crypto

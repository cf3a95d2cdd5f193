#include "vevod/cipher_error.h"

namespace vevod_engine {

std::string_view CipherError::message() const {
  switch (code) {
    case Code::Crypto:
      break;
    case Code::HandshakeFinished:
      return kNoiseFinished;
    case Code::InvalidPeerKey:
      return kInvalidPeerKey;
    case Code::FrameTooLong:
      return kNoiseFrameTooLong;
    case Code::MediaKeySize:
      return kBadMediaKey;
  }
  return crypto::CryptoError{crypto}.message();
}

}  // namespace vevod_engine

/*
 * Turns an error code into its fixed text through a table indexed by the code, whose order and
 * length are checked at compile time.
 */
#include "crypto/crypto_error.h"

#include <cstddef>
#include <iterator>

namespace vevod_engine::crypto {

namespace {

using Code = CryptoError::Code;

// Indexed by the code.
constexpr struct {
  Code code;
  std::string_view text;
} kTexts[] = {
    {Code::KeySize, "AES-256-GCM key must be 32 bytes"},
    {Code::CipherFailure, "AES-256-GCM operation failed"},
    {Code::AuthenticationFailed, kGcmAuthFailure},
    {Code::HkdfLength, "Invalid HKDF output length"},
};

constexpr bool indexed_by_code() {
  for (size_t i = 0; i < std::size(kTexts); ++i)
    if (static_cast<size_t>(kTexts[i].code) != i) return false;
  // HkdfLength has to stay the last code: its value is 3, so the table needs four rows.
  return std::size(kTexts) == static_cast<size_t>(Code::HkdfLength) + 1;
}
static_assert(indexed_by_code(), "one text per code, in the codes' order");

}  // namespace

std::string_view CryptoError::message() const {
  const auto i = static_cast<size_t>(code);
  // A value outside the table gets the CipherFailure text instead of a read past the end.
  return i < std::size(kTexts) ? kTexts[i].text : kTexts[size_t(Code::CipherFailure)].text;
}

}  // namespace vevod_engine::crypto

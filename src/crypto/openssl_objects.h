// The OpenSSL algorithm objects of this library, fetched once per process.
// Internal to src/crypto.
#pragma once

#include <openssl/evp.h>

namespace vevod_engine::crypto::detail {

EVP_MD* sha256_md();
EVP_MD* sha512_md();
EVP_MAC* hmac_mac();
EVP_CIPHER* aes256_gcm_cipher();

}  // namespace vevod_engine::crypto::detail

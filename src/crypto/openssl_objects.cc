#include "crypto/openssl_objects.h"

namespace vevod_engine::crypto::detail {

// Explicit fetches: the implicit EVP_sha256() & co. look the algorithm up in
// the provider store on every init, which costs a lock and a hash lookup per
// call. The objects live for the process.
EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MD* sha512_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_CIPHER* aes256_gcm_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace vevod_engine::crypto::detail

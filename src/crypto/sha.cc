/*
 * Computes SHA-256 and SHA-512 through OpenSSL. The one-shot functions share digest_parts, which
 * restarts a context owned by the calling thread, feeds it the parts in order and finalises it, so
 * nothing carries over between calls. Sha256 owns a separate context, so an incremental hash can
 * stay open while one-shot calls run on the same thread.
 */
#include "crypto/sha.h"

#include "crypto/openssl_objects.h"

namespace vevod_engine::crypto {

namespace {

// One digest context per thread, re-initialised for every hash.
EVP_MD_CTX* thread_md_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

// N must equal the digest size of md, since the final step writes that many bytes into out.
template <size_t N>
std::array<uint8_t, N> digest_parts(EVP_MD* md, std::initializer_list<base::ByteView> parts) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* ctx = thread_md_ctx();
  EVP_DigestInit_ex2(ctx, md, nullptr);
  for (base::ByteView p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

}  // namespace

Digest32 sha256_digest(base::ByteView data) {
  return digest_parts<32>(detail::sha256_md(), {data});
}
Digest32 sha256_parts(std::initializer_list<base::ByteView> parts) {
  return digest_parts<32>(detail::sha256_md(), parts);
}
Digest64 sha512_digest(base::ByteView data) {
  return digest_parts<64>(detail::sha512_md(), {data});
}
Digest64 sha512_parts(std::initializer_list<base::ByteView> parts) {
  return digest_parts<64>(detail::sha512_md(), parts);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex2(ctx_, detail::sha256_md(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
void Sha256::update(base::ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}
// Ends the hash: the context is not started again here, so neither update nor finish may follow.
Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

}  // namespace vevod_engine::crypto

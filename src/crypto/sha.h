// SHA-256 and SHA-512 (FIPS 180-4) on OpenSSL libcrypto. The digest
// objects are fetched once per process and the hashing context is reused per
// thread, so a call allocates nothing.
#pragma once

#include <openssl/types.h>

#include <initializer_list>

#include "base/bytes.h"
#include "crypto/types.h"

namespace vevod_engine::crypto {

Digest32 sha256_digest(base::ByteView data);
// SHA-256 of the concatenation of `parts`, without building it.
Digest32 sha256_parts(std::initializer_list<base::ByteView> parts);

Digest64 sha512_digest(base::ByteView data);
Digest64 sha512_parts(std::initializer_list<base::ByteView> parts);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(base::ByteView data);
  Digest32 finish();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace vevod_engine::crypto

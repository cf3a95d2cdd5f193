#include "vevod/media_encryption.h"

#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"

namespace vevod_engine {

base::Result<EncryptedMedia, std::string> encrypt_media_payload(base::ByteView media_key,
                                                                base::ByteView info,
                                                                base::ByteView plaintext) {
  if (media_key.size() != 32) return base::err(std::string(kBadMediaKey));
  // Bytes 0-31: AES-256 key; bytes 32-43: nonce.
  uint8_t material[44];
  BASE_TRY(crypto::hkdf_sha256_into(media_key, {}, info, material));
  EncryptedMedia out;
  out.encrypted.resize(plaintext.size() + crypto::kGcmTagSize);
  auto r = crypto::aes_gcm_encrypt_into(base::ByteView(material, 32),
                                        crypto::Nonce12View(material + 32, 12), plaintext, info,
                                        out.encrypted.data());
  base::secure_wipe(material, sizeof material);
  BASE_TRY(r);
  out.sha256 = crypto::sha256_digest(out.encrypted);
  return out;
}

}  // namespace vevod_engine

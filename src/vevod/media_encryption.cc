#include "vevod/media_encryption.h"

#include <algorithm>

#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"

namespace vevod_engine {

base::Result<crypto::Digest32, CipherError> encrypt_media_payload_streamed(base::ByteView media_key,
                                                                           base::ByteView info,
                                                                           base::ByteView plaintext,
                                                                           const MediaSink& sink) {
  if (media_key.size() != 32) return base::err(CipherError(CipherError::Code::MediaKeySize));
  // Bytes 0-31: AES-256 key; bytes 32-43: nonce.
  uint8_t material[44];
  BASE_TRY(crypto::hkdf_sha256_into(media_key, {}, info, material));
  auto enc = crypto::AesGcmEncryptor::begin(base::ByteView(material, 32),
                                            crypto::Nonce12View(material + 32, 12), info);
  base::secure_wipe(material, sizeof material);
  if (!enc.ok()) return base::err(std::move(enc).error());
  // Encrypt, hash and hand out one cache-sized piece at a time.
  crypto::Sha256 digest;
  uint8_t piece[kMediaPieceSize];
  for (size_t at = 0; at < plaintext.size(); at += kMediaPieceSize) {
    base::ByteView in = plaintext.subspan(at, std::min(kMediaPieceSize, plaintext.size() - at));
    BASE_TRY((*enc)->update(in, piece));
    base::ByteView out(piece, in.size());
    digest.update(out);
    sink(out);
  }
  uint8_t tag[crypto::kGcmTagSize];
  BASE_TRY((*enc)->finish(tag));
  digest.update(base::ByteView(tag, sizeof tag));
  sink(base::ByteView(tag, sizeof tag));
  return digest.finish();
}

base::Result<EncryptedMedia, CipherError> encrypt_media_payload(base::ByteView media_key,
                                                                base::ByteView info,
                                                                base::ByteView plaintext) {
  EncryptedMedia out;
  out.encrypted.reserve(plaintext.size() + crypto::kGcmTagSize);
  BASE_ASSIGN_OR_RETURN(out.sha256, encrypt_media_payload_streamed(
                                        media_key, info, plaintext, [&](base::ByteView piece) {
                                          base::append(out.encrypted, piece);
                                        }));
  return out;
}

}  // namespace vevod_engine

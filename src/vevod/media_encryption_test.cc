// Media payload encryption: derivation, associated data, digest, key length.
#include "vevod/media_encryption.h"

#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"

namespace vevod_engine {
namespace {

// The tests that expect success share this key. It has the one accepted length, and its fixed
// value lets them derive the same key and nonce again for comparison.
const base::Bytes kKey(32, 0x11);

TEST(MediaEncryption, DecryptsUnderTheDerivedKeyNonceAndInfo) {
  base::ByteView info = base::as_bytes("WhatsApp Image Keys");
  base::Bytes pt = base::to_bytes("picture bytes");
  auto m = encrypt_media_payload(kKey, info, pt);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->encrypted.size(), pt.size() + 16);
  EXPECT_EQ(m->sha256, crypto::sha256_digest(m->encrypted));

  auto material = crypto::hkdf_sha256(kKey, {}, info, 44);
  ASSERT_TRUE(material.ok());
  base::ByteView key = base::ByteView(*material).first(32);
  crypto::Nonce12View nonce(material->data() + 32, 12);
  auto back = crypto::aes_gcm_decrypt(key, nonce, m->encrypted, info);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, pt);
  // The info bytes are the associated data: without them it fails.
  EXPECT_FALSE(crypto::aes_gcm_decrypt(key, nonce, m->encrypted, {}).ok());
}

TEST(MediaEncryption, DeterministicAndInfoSensitive) {
  base::Bytes pt(1000, 0x5c);
  auto a = encrypt_media_payload(kKey, base::as_bytes("info"), pt);
  auto b = encrypt_media_payload(kKey, base::as_bytes("info"), pt);
  // Same length as "info" with only the last byte changed.
  auto c = encrypt_media_payload(kKey, base::as_bytes("infp"), pt);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->encrypted, b->encrypted);
  EXPECT_EQ(a->sha256, b->sha256);
  // Another info changes key and nonce: the keystream differs from the start.
  EXPECT_NE(base::Bytes(a->encrypted.begin(), a->encrypted.begin() + 16),
            base::Bytes(c->encrypted.begin(), c->encrypted.begin() + 16));
}

TEST(MediaEncryption, StreamedPiecesMatchTheWholeAcrossPieceBoundaries) {
  // Sizes around the piece size: a stale or misplaced piece would show.
  for (size_t n :
       {kMediaPieceSize - 1, kMediaPieceSize, kMediaPieceSize + 1, 3 * kMediaPieceSize + 5}) {
    base::Bytes pt(n);
    // The cast wraps modulo 256 (1, 8, 15, ...); as 7 is odd, any 256 consecutive bytes are all
    // different.
    for (size_t i = 0; i < n; ++i) pt[i] = uint8_t(i * 7 + 1);
    base::Bytes streamed;
    size_t pieces = 0;
    auto d = encrypt_media_payload_streamed(kKey, base::as_bytes("i"), pt, [&](base::ByteView p) {
      EXPECT_LE(p.size(), kMediaPieceSize);
      // Copied at once, since the piece is not valid after the sink returns.
      base::append(streamed, p);
      ++pieces;
    });
    ASSERT_TRUE(d.ok());
    // Ciphertext pieces rounded up, plus one for the tag: 16383 and 16384 bytes give 2 pieces,
    // 16385 gives 3, and 49157 gives 4 + 1 = 5.
    EXPECT_EQ(pieces, (n + kMediaPieceSize - 1) / kMediaPieceSize + 1);
    // One-shot AES-GCM under the derived key and nonce is the reference.
    auto material = crypto::hkdf_sha256(kKey, {}, base::as_bytes("i"), 44);
    ASSERT_TRUE(material.ok());
    auto whole = crypto::aes_gcm_encrypt(base::ByteView(*material).first(32),
                                         crypto::Nonce12View(material->data() + 32, 12), pt,
                                         base::as_bytes("i"));
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(streamed, *whole) << n;
    EXPECT_EQ(*d, crypto::sha256_digest(*whole));
  }
}

// Covers empty info as well as empty plaintext; both are valid input, not errors.
TEST(MediaEncryption, EmptyPlaintextIsTheTagAlone) {
  auto m = encrypt_media_payload(kKey, {}, {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->encrypted.size(), 16u);
  EXPECT_EQ(m->sha256, crypto::sha256_digest(m->encrypted));
}

TEST(MediaEncryption, KeyMustBe32Bytes) {
  for (size_t n : {0, 31, 33}) {
    auto m = encrypt_media_payload(base::Bytes(n, 1), {}, base::as_bytes("x"));
    ASSERT_FALSE(m.ok()) << n;
    EXPECT_EQ(m.error().code, CipherError::Code::MediaKeySize);
    EXPECT_EQ(m.error().message(), "mediaKey must be 32 bytes");
  }
}

}  // namespace
}  // namespace vevod_engine

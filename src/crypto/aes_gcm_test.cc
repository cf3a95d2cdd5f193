// AES-256-GCM against the NIST SP 800-38D reference cases, and the
// authentication failures.
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "crypto/test_util.h"

namespace vevod_engine::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// One reference case, with every field but the name in hex. Ciphertext and tag are kept apart as
// in the reference and joined by the tests, since the functions return them as one string.
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// Test cases 13 to 16 of the GCM reference document (the 256-bit keys).
const GcmCase kCases[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one_block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four_blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"with_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Comparing the joined hex checks the tag's place and length along with its value: the "empty"
// case must give exactly the 16 tag bytes. Decrypting that output must then return the plaintext.
TEST(AesGcm, NistVectorsEncryptAndDecrypt) {
  for (const GcmCase& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Bytes key = hex(c.key), iv = hex(c.iv), pt = hex(c.plaintext), aad = hex(c.aad);
    auto ct = aes_gcm_encrypt(key, Nonce12View(iv.data(), 12), pt, aad);
    ASSERT_TRUE(ct.ok()) << ct.error().message();
    EXPECT_EQ(to_hex(*ct), std::string(c.ciphertext) + c.tag);
    auto back = aes_gcm_decrypt(key, Nonce12View(iv.data(), 12), *ct, aad);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
}

TEST(AesGcm, AnyAlteredByteFailsAuthentication) {
  // The case with associated data, so that both authenticated inputs can be altered: 60 bytes of
  // ciphertext, 16 of tag and 20 of associated data.
  const GcmCase& c = kCases[3];
  base::Bytes key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad);
  base::Bytes sealed = hex(std::string(c.ciphertext) + c.tag);
  Nonce12View nonce(iv.data(), 12);
  // Steps of 7 over 76 bytes try 11 positions: 0 to 56 fall in the ciphertext, 63 and 70 in the
  // tag. Flipping one bit is enough to require a failure.
  for (size_t i = 0; i < sealed.size(); i += 7) {
    base::Bytes bad = sealed;
    bad[i] ^= 0x01;
    auto r = aes_gcm_decrypt(key, nonce, bad, aad);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().code, CryptoError::Code::AuthenticationFailed);
    EXPECT_EQ(r.error().message(), kGcmAuthFailure);
  }
  // With the sealed bytes intact, changed or absent associated data must fail too, and so must a
  // nonce that differs in one bit.
  base::Bytes bad_aad = aad;
  bad_aad[0] ^= 0x80;
  EXPECT_FALSE(aes_gcm_decrypt(key, nonce, sealed, bad_aad).ok());
  EXPECT_FALSE(aes_gcm_decrypt(key, nonce, sealed, {}).ok());
  base::Bytes other_iv = iv;
  other_iv[11] ^= 1;
  EXPECT_FALSE(aes_gcm_decrypt(key, Nonce12View(other_iv.data(), 12), sealed, aad).ok());
  // Shorter than a tag, and a truncated tag.
  EXPECT_FALSE(aes_gcm_decrypt(key, nonce, base::ByteView(sealed).first(15), aad).ok());
  // At 75 bytes the input passes the length check, but its last 16 bytes are no longer the tag, so
  // it is the comparison that refuses it. The 15-byte input above stops at the length check.
  EXPECT_FALSE(
      aes_gcm_decrypt(key, nonce, base::ByteView(sealed).first(sealed.size() - 1), aad).ok());
}

// With an intact ciphertext, decryption produces the true plaintext before the tag check fails, so
// this shows that the output is wiped afterwards.
TEST(AesGcm, FailedDecryptionLeavesNoPlaintext) {
  base::Bytes key(32, 7), iv(12, 1), pt(100, 0x42);
  auto ct = aes_gcm_encrypt(key, Nonce12View(iv.data(), 12), pt, {});
  ASSERT_TRUE(ct.ok());
  (*ct)[ct->size() - 1] ^= 1;  // tag only: the ciphertext itself is intact
  // The fill 0xEE differs from both the plaintext byte 0x42 and the expected 0, so neither
  // leftover plaintext nor an untouched buffer can pass.
  base::Bytes out(100, 0xEE);
  auto r = aes_gcm_decrypt_into(key, Nonce12View(iv.data(), 12), *ct, {}, out.data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out, base::Bytes(100, 0));
}

TEST(AesGcm, KeyedContextMatchesOneShotCalls) {
  // The reference cases through one keyed context per key, each used twice
  // in both directions: a nonce, length or tag state left over from the
  // previous call would show as a mismatch.
  for (const GcmCase& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Bytes key = hex(c.key), iv = hex(c.iv), pt = hex(c.plaintext), aad = hex(c.aad);
    auto keyed = AesGcmKeyed::create(key);
    ASSERT_TRUE(keyed.ok()) << keyed.error().message();
    // The second round repeats the same nonce on purpose: the output must be identical, which it
    // would not be if the first round's state carried over.
    for (int round = 0; round < 2; ++round) {
      base::Bytes ct(pt.size() + 16);
      ASSERT_TRUE((*keyed)->encrypt_into(Nonce12View(iv.data(), 12), pt, aad, ct.data()).ok());
      EXPECT_EQ(to_hex(ct), std::string(c.ciphertext) + c.tag);
      base::Bytes back(pt.size());
      ASSERT_TRUE((*keyed)->decrypt_into(Nonce12View(iv.data(), 12), ct, aad, back.data()).ok());
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(AesGcm, KeyedContextRefusesAlteredInputAndBadKeys) {
  base::Bytes key(32, 7), iv(12, 5), pt(40, 0x5A);
  auto keyed = AesGcmKeyed::create(key);
  ASSERT_TRUE(keyed.ok());
  base::Bytes ct(pt.size() + 16);
  ASSERT_TRUE((*keyed)->encrypt_into(Nonce12View(iv.data(), 12), pt, {}, ct.data()).ok());
  // The edges of both parts: 0 and 39 are the first and last ciphertext bytes, 40 and 55 the first
  // and last tag bytes of the 56-byte message.
  for (size_t at : {size_t(0), size_t(39), size_t(40), ct.size() - 1}) {
    SCOPED_TRACE(at);
    base::Bytes bad = ct;
    bad[at] ^= 1;
    base::Bytes out(pt.size(), 0xEE);
    auto r = (*keyed)->decrypt_into(Nonce12View(iv.data(), 12), bad, {}, out.data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, CryptoError::Code::AuthenticationFailed);
    EXPECT_EQ(r.error().message(), kGcmAuthFailure);
    EXPECT_EQ(out, base::Bytes(pt.size(), 0));  // nothing unauthenticated stays
  }
  // A failure leaves the context usable.
  base::Bytes out(pt.size());
  // Runs on the context that has just refused four messages; installing the nonce again must clear
  // what they left.
  ASSERT_TRUE((*keyed)->decrypt_into(Nonce12View(iv.data(), 12), ct, {}, out.data()).ok());
  EXPECT_EQ(out, pt);
  // One byte short of a tag, so it is refused by length before the context is used.
  base::Bytes tiny(15);
  EXPECT_FALSE((*keyed)->decrypt_into(Nonce12View(iv.data(), 12), tiny, {}, out.data()).ok());

  // One byte short of a key: create must report the size error instead of returning a context.
  auto short_key = AesGcmKeyed::create(base::Bytes(31, 7));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().code, CryptoError::Code::KeySize);
  EXPECT_EQ(short_key.error().message(), "AES-256-GCM key must be 32 bytes");
}

TEST(AesGcm, ContextReuseAcrossKeysAndDirections) {
  // Interleave two keys and both directions on the per-thread contexts: a
  // stale key, nonce or tag would show up as a mismatch.
  base::Bytes k1(32, 1), k2(32, 2), iv(12, 0);
  // Both keys share this nonce, so a difference between the two ciphertexts can come from the key
  // alone.
  Nonce12View n(iv.data(), 12);
  auto a = aes_gcm_encrypt(k1, n, base::as_bytes("first"), base::as_bytes("ad"));
  auto b = aes_gcm_encrypt(k2, n, base::as_bytes("first"), base::as_bytes("ad"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Opening with the wrong key comes first, so the two successful calls below also show that the
  // thread's decryption context recovers from a failure and takes a new key each time.
  EXPECT_FALSE(aes_gcm_decrypt(k2, n, *a, base::as_bytes("ad")).ok());
  auto da = aes_gcm_decrypt(k1, n, *a, base::as_bytes("ad"));
  auto db = aes_gcm_decrypt(k2, n, *b, base::as_bytes("ad"));
  ASSERT_TRUE(da.ok() && db.ok());
  EXPECT_EQ(base::as_chars(*da), "first");
  EXPECT_EQ(base::as_chars(*db), "first");
}

TEST(AesGcm, AppendKeepsExistingBytesAndRejectsBadKeys) {
  base::Bytes key(32, 9), iv(12, 3);
  base::Bytes out = {0xAA, 0xBB};
  ASSERT_TRUE(
      aes_gcm_encrypt_append(key, Nonce12View(iv.data(), 12), base::as_bytes("xyz"), {}, out).ok());
  // The 2 bytes already there, 3 of ciphertext and 16 of tag. The sealed message starts at offset
  // 2, which is why the decryption below skips that many bytes.
  ASSERT_EQ(out.size(), 2u + 3 + 16);
  EXPECT_EQ(out[0], 0xAA);
  auto back = aes_gcm_decrypt(key, Nonce12View(iv.data(), 12), base::ByteView(out).subspan(2), {});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::as_chars(*back), "xyz");

  // The one-shot path has its own key length check, separate from that of AesGcmKeyed::create, and
  // must give the same code and message.
  base::Bytes short_key(31, 9);
  auto r = aes_gcm_encrypt(short_key, Nonce12View(iv.data(), 12), base::as_bytes("x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, CryptoError::Code::KeySize);
  EXPECT_EQ(r.error().message(), "AES-256-GCM key must be 32 bytes");
}

}  // namespace
}  // namespace vevod_engine::crypto

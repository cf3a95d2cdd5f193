/*
 * Tests sealing and opening from three sides: round trips, a published AES-GCM vector, and blobs
 * that must be refused. The in-place functions are then held to the results of the copying ones,
 * including the error text and what remains in the buffer after a failure.
 */
#include "db/storage/encryption.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace db_engine {
namespace {

using base::Bytes;

EncryptionKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return EncryptionKey(k);
}

TEST(Encryption, SealingIsFreshEveryTimeAndUnsealsToThePlaintext) {
  EncryptionKey key = key_of(7);
  Bytes plain = base::to_bytes(R"({"tables":{},"indexes":{}})");
  auto a = encrypt_bytes(key, plain);
  auto b = encrypt_bytes(key, plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), plain.size() + 28);
  // The same key and plaintext still give different blobs, because each call draws its own nonce.
  EXPECT_NE(*a, *b);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  // The plaintext does not appear in the blob.
  EXPECT_EQ(std::search(a->begin(), a->end(), plain.begin(), plain.begin() + 8), a->end());
  EXPECT_EQ(*decrypt_bytes(key, *a), plain);
  EXPECT_EQ(*decrypt_bytes(key, *b), plain);
  // An empty plaintext is valid: its blob is just the 12-byte nonce and the 16-byte tag.
  auto empty = encrypt_bytes(key, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(decrypt_bytes(key, *empty)->empty());
}

TEST(Encryption, AGcmVectorDecryptsUnderTheBlobLayout) {
  // NIST GCM test case 13 (AES-256, zero key, zero 96-bit IV, empty
  // plaintext): tag 530f8afbc74536b9a963b4f1c4cb738b. Test case 14 adds one
  // zero block: ciphertext cea7403d4d606b6e074ec5d3baf39d18, tag
  // d0d1c8a799996bf0265b98b5d48ab919.
  EncryptionKey zero = key_of(0);
  // These 12 bytes are the nonce; the array below supplies 16 bytes of ciphertext followed
  // directly by the 16-byte tag.
  Bytes blob(12, 0);
  const uint8_t ct[] = {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5,
                        0xd3, 0xba, 0xf3, 0x9d, 0x18, 0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99,
                        0x6b, 0xf0, 0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19};
  blob.insert(blob.end(), std::begin(ct), std::end(ct));
  auto plain = decrypt_bytes(zero, blob);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(*plain, Bytes(16, 0));
}

TEST(Encryption, DamagedBlobsAndOtherKeysFail) {
  EncryptionKey key = key_of(1);
  Bytes plain = base::to_bytes("snapshot bytes");
  Bytes blob = *encrypt_bytes(key, plain);
  // One byte short of a nonce, so the length check refuses it before the cipher runs.
  EXPECT_EQ(decrypt_bytes(key, Bytes(11, 0)).error().to_string(),
            "Encryption error: Encrypted payload too short");
  // These lengths pass the nonce check but leave 0, 8 and 15 bytes after it, fewer than a tag
  // needs.
  for (size_t len : {12, 20, 27}) {
    auto r = decrypt_bytes(key, Bytes(blob.begin(), blob.begin() + len));
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().to_string(), "Encryption error: AES-GCM authentication failed") << len;
  }
  // Every byte matters: nonce, ciphertext and tag.
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes bad = blob;
    bad[i] ^= 0x40;
    auto r = decrypt_bytes(key, bad);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().kind(), DbError::Kind::Encryption);
  }
  EXPECT_FALSE(decrypt_bytes(key_of(2), blob).ok());
}

// The forms that keep the blob in the caller's buffer agree with the
// copying ones: what encrypt_bytes_into seals decrypts, in place, to the
// plaintext; every blob decrypt_bytes refuses is refused in place with the
// same text, and leaves no ciphertext behind.
TEST(Encryption, InPlaceFormsAgreeWithTheCopyingOnes) {
  EncryptionKey key = key_of(3);
  // The sizes sit on and around the 16-byte AES block boundary, plus one that spans many blocks.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(5000)}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // The pattern repeats only every 256 bytes, so a shifted or swapped block would show.
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31 + 7);
    // Starts non-empty to show that earlier contents do not end up in the result.
    std::string sealed = "left over";
    ASSERT_TRUE(encrypt_bytes_into(key, plain, sealed).ok());
    ASSERT_EQ(sealed.size(), n + 28);
    Bytes blob(sealed.begin(), sealed.end());
    // The copying form runs first, because the in-place call overwrites the blob.
    EXPECT_EQ(*decrypt_bytes(key, blob), plain);
    auto got = decrypt_bytes_in_place(key, blob);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(*got, n);
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 12 + std::ptrdiff_t(n)), plain);
  }
  Bytes good = *encrypt_bytes(key, base::to_bytes("snapshot bytes, long enough for two blocks"));
  std::vector<Bytes> refused = {Bytes(11, 0), Bytes(good.begin(), good.begin() + 12),
                                Bytes(good.begin(), good.begin() + 27)};
  // The plaintext is 42 bytes, so the blob has 70. The indexes hit the first and last nonce bytes,
  // the first ciphertext byte, the second ciphertext block and the last tag byte.
  for (size_t i : {size_t(0), size_t(11), size_t(12), size_t(30), good.size() - 1}) {
    Bytes bad = good;
    bad[i] ^= 1;
    refused.push_back(bad);
  }
  for (const Bytes& blob : refused) {
    SCOPED_TRACE(blob.size());
    auto want = decrypt_bytes(key, blob);
    ASSERT_FALSE(want.ok());
    // Works on a copy, since a refused in-place call changes its buffer too.
    Bytes copy = blob;
    auto got = decrypt_bytes_in_place(key, copy);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
    // Only a blob longer than nonce plus tag has ciphertext to check; the truncated ones have
    // none.
    if (copy.size() > 28) {
      EXPECT_TRUE(
          std::all_of(copy.begin() + 12, copy.end() - 16, [](uint8_t b) { return b == 0; }));
    }
  }
  EXPECT_FALSE(decrypt_bytes_in_place(key_of(4), good).ok());
}

}  // namespace
}  // namespace db_engine

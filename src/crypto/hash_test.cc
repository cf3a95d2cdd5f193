// SHA-256/512, HMAC-SHA256 and HKDF-SHA256 against published vectors.
#include <gtest/gtest.h>

#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "crypto/test_util.h"

namespace vevod_engine::crypto {
namespace {

using testing::hex;
using testing::to_hex;

TEST(Sha, Fips180Vectors) {
  auto abc = base::as_bytes("abc");
  EXPECT_EQ(to_hex(sha256_digest(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty message has a digest of its own; an empty view must hash as zero bytes of input, not
  // fail.
  EXPECT_EQ(to_hex(sha256_digest({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha512_digest(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // Two-block message of FIPS 180-4's examples.
  EXPECT_EQ(to_hex(sha256_digest(
                base::as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Hashing a list of parts must give the digest of the joined bytes, wherever the cuts fall.
TEST(Sha, PartsEqualTheConcatenation) {
  base::Bytes all = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  base::ByteView v(all);
  // The 33 bytes are cut into 3, 0, 20 and 10; the empty part in the middle must add nothing and
  // must not end the input early.
  EXPECT_EQ(sha256_parts({v.first(3), {}, v.subspan(3, 20), v.subspan(23)}), sha256_digest(v));
  EXPECT_EQ(sha512_parts({v.first(1), v.subspan(1)}), sha512_digest(v));
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(to_hex(hmac_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                               base::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(
      to_hex(hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"))),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (RFC 4231 case 6).
  base::Bytes long_key(131, 0xaa);
  EXPECT_EQ(to_hex(hmac_sha256(long_key, base::as_bytes("Test Using Larger Than Block-Size Key "
                                                        "- Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hmac, EmptyKeyIsNotThePreviousKey) {
  // The context is reused per thread: an empty key must not inherit the key
  // of the call before it.
  Digest32 fresh = hmac_sha256({}, base::as_bytes("x"));
  (void)hmac_sha256(base::as_bytes("some other key"), base::as_bytes("x"));
  // The call just before used another key on this thread's context, so a key left behind there
  // would change this result.
  EXPECT_EQ(hmac_sha256({}, base::as_bytes("x")), fresh);
  // HMAC pads a short key with zeros to its 64-byte block, so no key and 32 zero bytes become the
  // same padded key.
  EXPECT_EQ(fresh, hmac_sha256(base::Bytes(32, 0), base::as_bytes("x")));
}

// One published vector. The inputs and okm are hex text, while length counts output bytes: a
// length of 42 goes with 84 hex digits in okm.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  size_t length;
  const char* okm;
};

class HkdfRfc5869 : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfRfc5869, Reproduces) {
  const HkdfCase& c = GetParam();
  // hex() returns no bytes for text it cannot decode, so a typing slip in a vector shows up as a
  // wrong output, not as a decoding error.
  auto okm = hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length);
  ASSERT_TRUE(okm.ok()) << okm.error().message();
  EXPECT_EQ(to_hex(*okm), c.okm);
}

// The lengths make the expansion cut its last block: 42 bytes are one full block plus 10, and 82
// are two plus 18. The lambda turns each name into part of the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sha256, HkdfRfc5869,
    ::testing::Values(
        HkdfCase{
            "basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
            "f0f1f2f3f4f5f6f7f8f9", 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"long",
                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
                 "404142434445464748494a4b4c4d4e4f",
                 "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                 "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
                 "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                 "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
                 "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
                 "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                 82,
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                 "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                 "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        HkdfCase{"empty_salt_and_info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a9"
                 "6c8"}),
    [](const auto& info) { return std::string(info.param.name); });

// 44 bytes take a second block, so the comparison covers the chained step as well as the first
// one.
TEST(Hkdf, EmptySaltEqualsZeroSalt) {
  auto a = hkdf_sha256(base::as_bytes("key"), {}, base::as_bytes("info"), 44);
  auto b = hkdf_sha256(base::as_bytes("key"), base::Bytes(32, 0), base::as_bytes("info"), 44);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(Hkdf, OutputLengthBounds) {
  // These are the nearest lengths outside the valid range of 1 to 8160, one on each side.
  for (size_t bad : {size_t(0), size_t(8161)}) {
    auto r = hkdf_sha256(base::as_bytes("k"), {}, {}, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, CryptoError::Code::HkdfLength);
    EXPECT_EQ(r.error().message(), "Invalid HKDF output length");
  }
  // 8160 is 255 blocks of 32 bytes, the most a one-byte block counter starting at 1 can number.
  auto full = hkdf_sha256(base::as_bytes("k"), base::as_bytes("s"), base::as_bytes("i"), 8160);
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 8160u);
  // Every shorter output is a prefix of the longest one (same T(i) chain).
  auto part = hkdf_sha256(base::as_bytes("k"), base::as_bytes("s"), base::as_bytes("i"), 4001);
  // 4001 is 125 full blocks plus one byte, so the prefix check below also covers a last block cut
  // down to a single byte.
  ASSERT_TRUE(part.ok());
  EXPECT_TRUE(std::equal(part->begin(), part->end(), full->begin()));
  // The last block differs from the first: the counter byte went up to 255.
  EXPECT_FALSE(std::equal(full->begin(), full->begin() + 32, full->end() - 32));
}

TEST(Hkdf, EmptyInputKeyMaterial) {
  // Noise's split runs HKDF over empty key material; it must match HMAC done
  // by hand: PRK = HMAC(salt, ""), T1 = HMAC(PRK, 0x01), T2 = HMAC(PRK, T1 || 0x02).
  base::Bytes salt(32, 0x5a);
  // 64 bytes are exactly two blocks, so the output is T1 followed by T2 with nothing cut off. Info
  // is empty and therefore drops out of both HMAC inputs.
  auto okm = hkdf_sha256({}, salt, {}, 64);
  ASSERT_TRUE(okm.ok());
  Digest32 prk = hmac_sha256(salt, {});
  uint8_t one = 1;
  Digest32 t1 = hmac_sha256(prk, base::ByteView(&one, 1));
  // T2 is computed over 33 bytes, the whole of T1 and then the counter byte 2, under the same PRK
  // as T1.
  base::Bytes t1_two(t1.begin(), t1.end());
  t1_two.push_back(2);
  Digest32 t2 = hmac_sha256(prk, t1_two);
  EXPECT_EQ(to_hex(*okm), to_hex(t1) + to_hex(t2));
}

}  // namespace
}  // namespace vevod_engine::crypto

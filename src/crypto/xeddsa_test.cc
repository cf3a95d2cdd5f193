// XEdDSA signing and verification.
#include "crypto/xeddsa.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/random.h"
#include "crypto/test_util.h"
#include "crypto/x25519.h"

namespace vevod_engine::crypto {
namespace {

using testing::hex;

// L, the order of the base point, little-endian.
const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The Edwards public key of the clamped private key, computed directly from
// the scalar (not through the Montgomery conversion under test).
Key32 edwards_public(const Key32& priv) {
  Key32 k = priv;
  clamp_scalar(k.data());
  uint8_t wide[64] = {};
  std::copy(k.begin(), k.end(), wide);
  uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  Key32 A{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(A.data(), a), 0);
  return A;
}

TEST(XEdDSA, SignVerifyRoundTrips) {
  for (size_t len : {0, 1, 32, 1000}) {
    KeyPair kp = generate_x25519_keypair();
    base::Bytes msg = random_bytes(len);
    Signature sig = xeddsa_sign(kp.private_key, msg);
    EXPECT_TRUE(xeddsa_verify(kp.public_key, msg, sig)) << len;
    // Random nonce material: the same message signs differently each time.
    Signature again = xeddsa_sign(kp.private_key, msg);
    EXPECT_NE(sig, again);
    EXPECT_TRUE(xeddsa_verify(kp.public_key, msg, again));
    // Another key does not verify it.
    KeyPair other = generate_x25519_keypair();
    EXPECT_FALSE(xeddsa_verify(other.public_key, msg, sig));
  }
}

TEST(XEdDSA, VerifiesAsEd25519UnderTheConvertedKey) {
  // Both sign bits occur among a handful of keys; each signature carries the
  // sign of its Edwards key and is a plain Ed25519 signature under it.
  bool seen[2] = {false, false};
  for (int i = 0; i < 16 || !(seen[0] && seen[1]); ++i) {
    ASSERT_LT(i, 200);
    KeyPair kp = generate_x25519_keypair();
    Key32 A = edwards_public(kp.private_key);
    base::Bytes msg = random_bytes(40);
    Signature sig = xeddsa_sign(kp.private_key, msg);
    bool sign = (A[31] & 0x80) != 0;
    seen[sign] = true;
    EXPECT_EQ((sig[63] & 0x80) != 0, sign);
    Signature plain = sig;
    plain[63] &= 0x7F;
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(plain.data(), msg.data(), msg.size(), A.data()),
              0);
    // And the conversion from the X25519 key lands on exactly that key.
    auto converted = edwards_from_montgomery(kp.public_key, sign);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(*converted, A);
  }
}

TEST(XEdDSA, UnclampedAndClampedPrivateKeysAgree) {
  KeyPair kp = generate_x25519_keypair();
  Key32 raw = kp.private_key;
  raw[0] |= 0x07;
  raw[31] |= 0x80;
  Key32 clamped = raw;
  clamp_scalar(clamped.data());
  Key32 pub = x25519_public_key(clamped);
  base::Bytes msg = {1, 2, 3};
  EXPECT_TRUE(xeddsa_verify(pub, msg, xeddsa_sign(raw, msg)));
  EXPECT_TRUE(xeddsa_verify(pub, msg, xeddsa_sign(clamped, msg)));
}

TEST(XEdDSA, AnyFlippedBitFails) {
  KeyPair kp = generate_x25519_keypair();
  base::Bytes msg = random_bytes(24);
  Signature sig = xeddsa_sign(kp.private_key, msg);
  ASSERT_TRUE(xeddsa_verify(kp.public_key, msg, sig));
  for (size_t bit = 0; bit < 512; ++bit) {
    Signature bad = sig;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_FALSE(xeddsa_verify(kp.public_key, msg, bad)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
    base::Bytes bad = msg;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_FALSE(xeddsa_verify(kp.public_key, bad, sig)) << "message bit " << bit;
  }
  // Flipping the public key's ignored top bit changes nothing; any other bit does.
  Key32 pub = kp.public_key;
  pub[31] ^= 0x80;
  EXPECT_TRUE(xeddsa_verify(pub, msg, sig));
  pub = kp.public_key;
  pub[5] ^= 0x10;
  EXPECT_FALSE(xeddsa_verify(pub, msg, sig));
}

TEST(XEdDSA, WrongLengthsAreFalse) {
  KeyPair kp = generate_x25519_keypair();
  base::Bytes msg = {9};
  Signature sig = xeddsa_sign(kp.private_key, msg);
  base::Bytes long_key(kp.public_key.begin(), kp.public_key.end());
  long_key.push_back(0);
  EXPECT_FALSE(xeddsa_verify(long_key, msg, sig));
  EXPECT_FALSE(xeddsa_verify(base::ByteView(kp.public_key).first(31), msg, sig));
  EXPECT_FALSE(xeddsa_verify(kp.public_key, msg, base::ByteView(sig).first(63)));
  base::Bytes long_sig(sig.begin(), sig.end());
  long_sig.push_back(0);
  EXPECT_FALSE(xeddsa_verify(kp.public_key, msg, long_sig));
}

TEST(XEdDSA, ScalarNotBelowLIsRefused) {
  // S + L satisfies the equation exactly as S does (L·B is the identity), so
  // only the range check can refuse it.
  KeyPair kp = generate_x25519_keypair();
  base::Bytes msg = {4, 5, 6};
  Signature sig = xeddsa_sign(kp.private_key, msg);
  uint8_t sign = sig[63] & 0x80;
  Signature big = sig;
  big[63] &= 0x7F;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = unsigned(big[32 + i]) + kL[i] + carry;
    big[32 + i] = uint8_t(v);
    carry = v >> 8;
  }
  ASSERT_EQ(big[63] & 0x80, 0);  // S + L < 2^253 still leaves the sign bit free
  big[63] |= sign;
  EXPECT_FALSE(xeddsa_verify(kp.public_key, msg, big));
  // S = L exactly (with a matching R it would be the zero scalar).
  Signature at_l = sig;
  std::copy(kL, kL + 32, at_l.begin() + 32);
  at_l[63] |= sign;
  EXPECT_FALSE(xeddsa_verify(kp.public_key, msg, at_l));
}

TEST(XEdDSA, MinusOneHasNoEdwardsImage) {
  // u = p - 1, with and without the ignored top bit.
  Key32 minus_one{};
  minus_one.fill(0xFF);
  minus_one[0] = 0xEC;
  minus_one[31] = 0x7F;
  EXPECT_FALSE(edwards_from_montgomery(minus_one, false).has_value());
  EXPECT_FALSE(edwards_from_montgomery(minus_one, true).has_value());
  Key32 high = minus_one;
  high[31] = 0xFF;
  EXPECT_FALSE(edwards_from_montgomery(high, false).has_value());
  Signature sig{};
  EXPECT_FALSE(xeddsa_verify(minus_one, {}, sig));
  // Its neighbours do convert: u = 0 gives y = -1, u = p - 2 gives y = (p-3)/(p-1) = 3.
  auto zero = edwards_from_montgomery(Key32{}, false);
  ASSERT_TRUE(zero.has_value());
  Key32 expect_minus_one = minus_one;
  EXPECT_EQ(*zero, expect_minus_one);
  Key32 minus_two = minus_one;
  minus_two[0] = 0xEB;
  auto three = edwards_from_montgomery(minus_two, true);
  ASSERT_TRUE(three.has_value());
  Key32 expect{};
  expect[0] = 3;
  expect[31] = 0x80;
  EXPECT_EQ(*three, expect);
}

TEST(XEdDSA, KeyOnTheTwistIsFalse) {
  // u = 2 lies on the twist: its y = 1/3 is no Edwards point, so no
  // signature can verify under it.
  Key32 twist{};
  twist[0] = 2;
  for (bool sign : {false, true}) {
    auto y = edwards_from_montgomery(twist, sign);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(y->data()), 0);
  }
  KeyPair kp = generate_x25519_keypair();
  Signature sig = xeddsa_sign(kp.private_key, base::Bytes{7});
  EXPECT_FALSE(xeddsa_verify(twist, base::Bytes{7}, sig));
}

}  // namespace
}  // namespace vevod_engine::crypto

// X25519 against RFC 7748 and the Wycheproof set in testdata/x25519.json.
#include "crypto/x25519.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "crypto/test_util.h"

namespace vevod_engine::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// Input that does not decode to exactly 32 bytes gives the all-zero key, so a mistyped literal
// shows up as a wrong result, not as a copy past the end of the array.
Key32 key(std::string_view h) {
  base::Bytes b = hex(h);
  Key32 k{};
  if (b.size() == 32) std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  EXPECT_EQ(to_hex(x25519(key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                          key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The second vector's u has its top bit set: it must be ignored.
  EXPECT_EQ(to_hex(x25519(key("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                          key("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// Scalar and u-coordinate both start as 9. Each round computes the new scalar from the current
// pair and moves the old scalar into u, so r has to hold the result until u has taken k. Outputs
// are fed back as scalars without clamping, and one wrong round would spoil the final value.
TEST(X25519, Rfc7748IteratedThousandTimes) {
  Key32 k = key("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  for (int i = 0; i < 1000; ++i) {
    Key32 r = x25519(k, u);
    u = k;
    k = r;
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Checks the derived public keys first, then that both sides reach the same secret from their own
// private key and the other's public key.
TEST(X25519, Rfc7748DiffieHellman) {
  Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key32 alice_pub = x25519_public_key(alice);
  Key32 bob_pub = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519(alice, bob_pub)), shared);
  EXPECT_EQ(to_hex(x25519(bob, alice_pub)), shared);
}

TEST(X25519, WycheproofVectors) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // Parsing must succeed before doc is read, so a failure ends the test here.
  ASSERT_EQ(parser.load(testing::source_path("testdata/x25519.json")).get(doc), simdjson::SUCCESS);
  size_t count = 0, zero_results = 0;
  for (simdjson::dom::element t : doc["tests"].get_array()) {
    std::string_view priv = t["private"].get_string().value();
    std::string_view pub = t["public"].get_string().value();
    std::string_view shared = t["shared"].get_string().value();
    int64_t id = t["tcId"].get_int64().value();
    // Every case is "valid" or "acceptable": X25519 answers each one, the
    // all-zero secrets of low-order keys included.
    EXPECT_EQ(to_hex(x25519(key(priv), key(pub))), shared) << "tcId " << id;
    // 64 hex zeros are the 32 zero bytes of a low-order peer key.
    if (shared == std::string(64, '0')) ++zero_results;
    ++count;
  }
  // The exact count keeps a shortened or empty data file from passing unnoticed, and the check
  // after it proves that the all-zero results were really exercised.
  EXPECT_EQ(count, 518u);
  EXPECT_GT(zero_results, 0u);
}

TEST(X25519, KeyPairsAreFreshAndUnclampedKeysActClamped) {
  KeyPair a = generate_x25519_keypair();
  KeyPair b = generate_x25519_keypair();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(a.public_key, x25519_public_key(a.private_key));
  EXPECT_EQ(x25519(a.private_key, b.public_key), x25519(b.private_key, a.public_key));

  // A private key with every clamped bit "wrong" behaves like its clamped form.
  Key32 raw = a.private_key;
  // Sets the three low bits that clamping clears; the next two lines set the top bit, which it
  // clears, and clear bit 6, which it sets. For example, a last byte of 0x12 becomes 0x92, and
  // clamping then turns it into 0x52.
  raw[0] |= 0x07;
  raw[31] |= 0x80;
  raw[31] &= 0xBF;
  Key32 clamped = raw;
  // clamp_scalar edits in place, so it works on a copy and raw stays unclamped for the comparison.
  clamp_scalar(clamped.data());
  EXPECT_EQ(x25519_public_key(raw), x25519_public_key(clamped));
  EXPECT_EQ(x25519(raw, b.public_key), x25519(clamped, b.public_key));
}

// The u-coordinate 0 is a low-order point: x25519 ignores libsodium's refusal and returns its
// zeroed output.
TEST(X25519, ZeroPeerKeyGivesZeroSecret) {
  KeyPair a = generate_x25519_keypair();
  EXPECT_EQ(x25519(a.private_key, Key32{}), Key32{});
}

}  // namespace
}  // namespace vevod_engine::crypto

// NoiseState: replay of the published Noise_XX_25519_AESGCM_SHA256 vectors
// (noise_vectors.json) on the initiator's side, and the counter and phase
// rules.
#include "vevod/noise_state.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "base/hex.h"
#include "crypto/aes_gcm.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"

namespace vevod_engine {
namespace {

base::Bytes hex(std::string_view s) {
  auto b = base::decode_hex(s);
  return b ? *b : base::Bytes{};
}
template <typename C>
std::string to_hex(const C& c) {
  return base::encode_hex(base::ByteView(c.data(), c.size()));
}
crypto::Key32 key32(std::string_view s) {
  crypto::Key32 k{};
  base::Bytes b = hex(s);
  if (b.size() == 32) std::copy(b.begin(), b.end(), k.begin());
  return k;
}
base::Bytes cat(base::ByteView a, base::ByteView b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
std::string vectors_path() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "noise_vectors.json";
}

TEST(NoiseVectors, InitiatorReplaysEveryMessage) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.load(vectors_path()).get(doc), simdjson::SUCCESS);
  size_t replayed = 0;
  for (simdjson::dom::element v : doc["vectors"].get_array()) {
    std::string source(v["source"].get_string().value());
    SCOPED_TRACE(source);
    ASSERT_EQ(v["protocol_name"].get_string().value(), kNoiseProtocolName);
    std::vector<std::pair<base::Bytes, base::Bytes>> msgs;  // payload, ciphertext
    for (simdjson::dom::element m : v["messages"].get_array())
      msgs.emplace_back(hex(m["payload"].get_string().value()),
                        hex(m["ciphertext"].get_string().value()));
    ASSERT_GE(msgs.size(), 4u);

    NoiseState st(hex(v["init_prologue"].get_string().value()),
                  key32(v["init_ephemeral"].get_string().value()),
                  key32(v["init_static"].get_string().value()));
    crypto::Key32 resp_static_pub =
        crypto::x25519_public_key(key32(v["resp_static"].get_string().value()));

    // -> e: before any key is mixed the payload travels in the clear.
    EXPECT_EQ(to_hex(msgs[0].second), to_hex(cat(st.ephemeral_public, msgs[0].first)));
    st.authenticate(st.ephemeral_public);
    st.authenticate(msgs[0].first);

    // <- e, ee, s, es
    base::ByteView m1 = msgs[1].second;
    ASSERT_EQ(m1.size(), 32u + 48 + msgs[1].first.size() + 16);
    base::ByteView re = m1.first(32);
    st.authenticate(re);
    ASSERT_TRUE(st.mix_dh_ephemeral(re).ok());
    auto rs = st.decrypt(m1.subspan(32, 48));
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    EXPECT_EQ(to_hex(*rs), to_hex(resp_static_pub));
    ASSERT_TRUE(st.mix_dh_ephemeral(*rs).ok());
    auto p1 = st.decrypt(m1.subspan(80));
    ASSERT_TRUE(p1.ok()) << p1.error().message();
    EXPECT_EQ(*p1, msgs[1].first);

    // -> s, se
    auto enc_s = st.encrypt(st.static_public);
    ASSERT_TRUE(enc_s.ok());
    ASSERT_TRUE(st.mix_dh_static(re).ok());
    auto enc_p = st.encrypt(msgs[2].first);
    ASSERT_TRUE(enc_p.ok());
    EXPECT_EQ(to_hex(cat(*enc_s, *enc_p)), to_hex(msgs[2].second));

    if (v["handshake_hash"].error() == simdjson::SUCCESS) {
      EXPECT_EQ(to_hex(st.hash), v["handshake_hash"].get_string().value());
    }
    ASSERT_TRUE(st.finish().ok());

    // Transport: the responder sends the odd messages, we send the even ones.
    for (size_t i = 3; i < msgs.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      if (i % 2 == 1) {
        auto pt = st.decrypt(msgs[i].second);
        ASSERT_TRUE(pt.ok()) << pt.error().message();
        EXPECT_EQ(*pt, msgs[i].first);
      } else {
        auto ct = st.encrypt(msgs[i].first);
        ASSERT_TRUE(ct.ok());
        EXPECT_EQ(to_hex(*ct), to_hex(msgs[i].second));
      }
    }
    ++replayed;
  }
  EXPECT_EQ(replayed, 2u);
}

// A state with known keys, for checking the rules by hand.
struct Fixture {
  crypto::Key32 eph = key32("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
  crypto::Key32 stat = key32("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
  NoiseState st{base::Bytes{}, eph, stat};
};

std::array<uint8_t, 12> nonce(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  base::put_u64_be(iv.data() + 4, n);
  return iv;
}

TEST(NoiseState, InitialHashIsTheHashedPaddedName) {
  Fixture f;
  crypto::Key32 name{};
  std::memcpy(name.data(), kNoiseProtocolName, 28);
  EXPECT_EQ(f.st.hash, crypto::sha256_digest(name));
  EXPECT_EQ(f.st.chaining_key, name);
  EXPECT_EQ(f.st.write_key, name);
  EXPECT_EQ(f.st.read_key, name);
  EXPECT_FALSE(f.st.finished);
}

TEST(NoiseState, HandshakeSharesOneCounterAndChainsTheHash) {
  Fixture f;
  ASSERT_TRUE(f.st.mix_key(base::as_bytes("ikm")).ok());
  crypto::Key32 k = f.st.write_key;
  EXPECT_EQ(f.st.read_key, k);
  crypto::Key32 h0 = f.st.hash;
  auto c = f.st.encrypt(base::as_bytes("hello"));
  ASSERT_TRUE(c.ok());
  // nonce 0, associated data = the hash before the message
  auto expect = crypto::aes_gcm_encrypt(k, nonce(0), base::as_bytes("hello"), h0);
  ASSERT_TRUE(expect.ok());
  EXPECT_EQ(*c, *expect);
  EXPECT_EQ(f.st.hash, crypto::sha256_parts({h0, *c}));
  // The peer's message is decrypted with nonce 1 of the same counter.
  crypto::Key32 h1 = f.st.hash;
  auto peer = crypto::aes_gcm_encrypt(k, nonce(1), base::as_bytes("reply"), h1);
  ASSERT_TRUE(peer.ok());
  auto p = f.st.decrypt(*peer);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(base::as_chars(*p), "reply");
  EXPECT_EQ(f.st.hash, crypto::sha256_parts({h1, *peer}));
  EXPECT_EQ(f.st.write_counter, 2u);
  EXPECT_EQ(f.st.read_counter, 0u);
}

TEST(NoiseState, MixKeyDerivesFromTheChainingKeyAndResetsCounters) {
  Fixture f;
  (void)f.st.encrypt(base::as_bytes("x"));
  ASSERT_EQ(f.st.write_counter, 1u);
  crypto::Key32 ck = f.st.chaining_key;
  ASSERT_TRUE(f.st.mix_key(base::as_bytes("material")).ok());
  auto okm = crypto::hkdf_sha256(base::as_bytes("material"), ck, {}, 64);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(to_hex(f.st.chaining_key), to_hex(base::ByteView(*okm).first(32)));
  EXPECT_EQ(to_hex(f.st.write_key), to_hex(base::ByteView(*okm).subspan(32)));
  EXPECT_EQ(f.st.write_counter, 0u);
}

TEST(NoiseState, BadPeerKeyChangesNothing) {
  Fixture a, b;
  crypto::KeyPair peer = crypto::generate_x25519_keypair();
  base::Bytes short_key(peer.public_key.begin(), peer.public_key.end() - 1);
  using Mix = base::Result<void, CipherError> (NoiseState::*)(base::ByteView);
  for (Mix fn : {&NoiseState::mix_dh_ephemeral, &NoiseState::mix_dh_static}) {
    auto r = (a.st.*fn)(short_key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, CipherError::Code::InvalidPeerKey);
    EXPECT_EQ(r.error().message(), kInvalidPeerKey);
  }
  ASSERT_TRUE(a.st.mix_dh_ephemeral(peer.public_key).ok());
  ASSERT_TRUE(b.st.mix_dh_ephemeral(peer.public_key).ok());
  EXPECT_EQ(a.st.chaining_key, b.st.chaining_key);
  EXPECT_EQ(a.st.write_key, b.st.write_key);
  // The two mixes use different private keys.
  ASSERT_TRUE(a.st.mix_dh_static(peer.public_key).ok());
  ASSERT_TRUE(b.st.mix_dh_ephemeral(peer.public_key).ok());
  EXPECT_NE(a.st.chaining_key, b.st.chaining_key);
}

TEST(NoiseState, FailedDecryptionKeepsHashAndSpendsTheNonce) {
  for (bool transport : {false, true}) {
    SCOPED_TRACE(transport ? "transport" : "handshake");
    Fixture f;
    ASSERT_TRUE(f.st.mix_key(base::as_bytes("k")).ok());
    if (transport) {
      ASSERT_TRUE(f.st.finish().ok());
    }
    crypto::Key32 rk = f.st.read_key, h = f.st.hash;
    base::ByteView aad = transport ? base::ByteView() : base::ByteView(h);
    auto m0 = crypto::aes_gcm_encrypt(rk, nonce(0), base::as_bytes("zero"), aad);
    auto m1 = crypto::aes_gcm_encrypt(rk, nonce(1), base::as_bytes("one"), aad);
    ASSERT_TRUE(m0.ok() && m1.ok());
    base::Bytes bad = *m0;
    bad[0] ^= 1;
    auto r = f.st.decrypt(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              CipherError(crypto::CryptoError{crypto::CryptoError::Code::AuthenticationFailed}));
    EXPECT_EQ(r.error().message(), crypto::kGcmAuthFailure);
    EXPECT_EQ(f.st.hash, h);
    // A too-short input also spends its nonce.
    if (transport) {
      EXPECT_FALSE(f.st.decrypt(base::Bytes(15, 0)).ok());
      EXPECT_EQ(f.st.read_counter, 2u);
      continue;
    }
    // The next message (nonce 1) still decrypts; the genuine nonce-0 one no longer does.
    auto p1 = f.st.decrypt(*m1);
    ASSERT_TRUE(p1.ok()) << p1.error().message();
    EXPECT_EQ(base::as_chars(*p1), "one");
    EXPECT_FALSE(f.st.decrypt(*m0).ok());
  }
}

TEST(NoiseState, TransportUsesSeparateCountersAndEmptyAssociatedData) {
  Fixture f;
  ASSERT_TRUE(f.st.mix_key(base::as_bytes("k")).ok());
  crypto::Key32 ck = f.st.chaining_key;
  (void)f.st.encrypt(base::as_bytes("handshake message"));
  ASSERT_TRUE(f.st.finish().ok());
  auto split = crypto::hkdf_sha256({}, ck, {}, 64);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(to_hex(f.st.write_key), to_hex(base::ByteView(*split).first(32)));
  EXPECT_EQ(to_hex(f.st.read_key), to_hex(base::ByteView(*split).subspan(32)));
  EXPECT_EQ(f.st.hash, crypto::Key32{});
  EXPECT_EQ(f.st.chaining_key, crypto::Key32{});
  EXPECT_TRUE(f.st.finished);

  auto c0 = f.st.encrypt(base::as_bytes("same"));
  auto c1 = f.st.encrypt(base::as_bytes("same"));
  ASSERT_TRUE(c0.ok() && c1.ok());
  EXPECT_NE(*c0, *c1);
  auto e0 = crypto::aes_gcm_encrypt(f.st.write_key, nonce(0), base::as_bytes("same"), {});
  ASSERT_TRUE(e0.ok());
  EXPECT_EQ(*c0, *e0);
  // Decryption starts at nonce 0 of its own counter.
  auto in = crypto::aes_gcm_encrypt(f.st.read_key, nonce(0), base::as_bytes("in"), {});
  ASSERT_TRUE(in.ok());
  auto p = f.st.decrypt(*in);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(f.st.read_counter, 1u);
  EXPECT_EQ(f.st.write_counter, 2u);
  // authenticate no longer touches the hash.
  f.st.authenticate(base::as_bytes("ignored"));
  EXPECT_EQ(f.st.hash, crypto::Key32{});
}

TEST(NoiseState, KeyDerivationRefusedOnceFinished) {
  Fixture f;
  ASSERT_TRUE(f.st.mix_key(base::as_bytes("k")).ok());
  ASSERT_TRUE(f.st.finish().ok());
  (void)f.st.encrypt(base::as_bytes("x"));
  crypto::Key32 wk = f.st.write_key, rk = f.st.read_key;
  crypto::KeyPair peer = crypto::generate_x25519_keypair();
  std::vector<base::Result<void, CipherError>> results;
  results.push_back(f.st.mix_key(base::as_bytes("more")));
  results.push_back(f.st.mix_dh_ephemeral(peer.public_key));
  results.push_back(f.st.mix_dh_static(peer.public_key));
  results.push_back(f.st.finish());
  for (auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, CipherError::Code::HandshakeFinished);
    EXPECT_EQ(r.error().message(), kNoiseFinished);
  }
  EXPECT_EQ(f.st.write_key, wk);
  EXPECT_EQ(f.st.read_key, rk);
  EXPECT_EQ(f.st.write_counter, 1u);
}

TEST(NoiseState, FreshStatesHaveDistinctKeys) {
  NoiseState a(base::as_bytes("p")), b(base::as_bytes("p"));
  EXPECT_NE(a.ephemeral_public, b.ephemeral_public);
  EXPECT_NE(a.static_public, b.static_public);
  EXPECT_NE(a.ephemeral_public, a.static_public);
  EXPECT_EQ(a.ephemeral_public, crypto::x25519_public_key(a.ephemeral_private));
  EXPECT_EQ(a.static_public, crypto::x25519_public_key(a.static_private));
  EXPECT_EQ(a.hash, b.hash);  // same prologue
}

}  // namespace
}  // namespace vevod_engine

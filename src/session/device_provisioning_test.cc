#include "session/device_provisioning.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/hex.h"
#include "session/store_dir_testing.h"
#include "session/store_options.h"

namespace session_engine {
namespace {

std::string hex(const vevod_engine::crypto::Key32& k) {
  std::string out;
  base::append_hex(out, base::ByteView(k));
  return out;
}

TEST(DeviceProvisioning, FreshPairsWhosePublicHalvesMatchTheirPrivateOnes) {
  DeviceProvisioning a = make_device_provisioning("acc", "dev", 9);
  DeviceProvisioning b = make_device_provisioning("acc", "dev", 9);
  EXPECT_EQ(a.account_id, "acc");
  EXPECT_EQ(a.device_id, "dev");
  EXPECT_EQ(a.registration_id, 9);
  // Deriving each public key again from its private half shows that the two belong together, which
  // comparing lengths or non-zero bytes would not.
  for (const auto* p : {&a, &b}) {
    EXPECT_EQ(p->noise.public_key, vevod_engine::crypto::x25519_public_key(p->noise.private_key));
    EXPECT_EQ(p->identity.public_key,
              vevod_engine::crypto::x25519_public_key(p->identity.private_key));
    EXPECT_NE(p->noise.private_key, p->identity.private_key);
  }
  // Equal arguments must still give different keys, so nothing in a pair may depend on the ids.
  EXPECT_NE(a.noise.private_key, b.noise.private_key);
}

TEST(DeviceProvisioning, JsonHasFixedMembersAndEscapedIds) {
  DeviceProvisioning p;
  p.account_id = "a\"b";
  p.device_id = "d\n";
  p.registration_id = -7;
  p.noise.public_key.fill(0xaa);
  p.identity.public_key.fill(0x01);
  // A key has 32 bytes, so 0x01 throughout becomes "01" 32 times, 64 digits; the 0xaa key likewise
  // becomes 64 letters a, which also fixes the lower case.
  const std::string want_identity = [] {
    std::string h;
    for (int i = 0; i < 32; ++i) h += "01";
    return h;
  }();
  EXPECT_EQ(provisioning_json(p),
            "{\"accountId\":\"a\\\"b\",\"deviceId\":\"d\\n\","
            "\"identityPublicKeyHex\":\"" +
                want_identity + "\",\"noisePublicKeyHex\":\"" + std::string(64, 'a') +
                "\",\"registrationId\":-7}");
}

class ProvisionDeviceTest : public StoreDirTest {
 protected:
  ProvisionDeviceTest() : StoreDirTest("device_provisioning_test") {}
};

TEST_F(ProvisionDeviceTest, SavesTheSealedPrivateKeysAndReturnsThePublicOnes) {
  auto opened = SessionEngine::open(file_store_options(dir_ + "/store.db"), "pass", {});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& e = **opened;
  DeviceProvisioning p = make_device_provisioning("nobody", "dev", 1);
  auto missing = provision_device(e, p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Account not found: nobody");

  ASSERT_TRUE(e.create_session("acc", "id").ok());
  p = make_device_provisioning("acc", "dev", 42);
  auto json = provision_device(e, p);
  ASSERT_TRUE(json.ok()) << json.error().to_string();
  EXPECT_EQ(*json, provisioning_json(p));
  EXPECT_NE(json->find(hex(p.noise.public_key)), std::string::npos);
  const auto* rec = e.device_cache().entry("acc");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->value.registration_id, 42);
  auto noise = e.open_sealed("acc", kPurposeDeviceNoise, "dev", rec->value.encrypted_noise_key);
  auto identity =
      e.open_sealed("acc", kPurposeDeviceIdentity, "dev", rec->value.encrypted_identity_key);
  ASSERT_TRUE(noise.ok() && identity.ok());
  EXPECT_EQ(*noise, base::Bytes(p.noise.private_key.begin(), p.noise.private_key.end()));
  EXPECT_EQ(*identity, base::Bytes(p.identity.private_key.begin(), p.identity.private_key.end()));
}

TEST(StoreOptions, DatabaseDefaultsWithTheCheckpointFinishedOnAHelperThread) {
  // Comparing with a default-constructed object, not with literal numbers, lets the database
  // defaults change without touching this test.
  const db_engine::VeltoDBOptions defaults;
  const db_engine::VeltoDBOptions o = file_store_options("/x/store.db");
  EXPECT_EQ(o.path, "/x/store.db");
  EXPECT_EQ(o.page_size, defaults.page_size);
  EXPECT_EQ(o.buffer_pool_pages, defaults.buffer_pool_pages);
  EXPECT_EQ(o.skip_fsync, defaults.skip_fsync);
  EXPECT_EQ(o.replay_wal, defaults.replay_wal);
  EXPECT_EQ(o.auto_checkpoint, defaults.auto_checkpoint);
  EXPECT_EQ(o.key_provider, nullptr);
  EXPECT_EQ(o.file_env, nullptr);
  EXPECT_TRUE(o.background_promote);
}

}  // namespace
}  // namespace session_engine

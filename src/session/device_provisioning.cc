#include "session/device_provisioning.h"

#include <utility>

#include "base/hex.h"
#include "session/session_json.h"

namespace session_engine {

DeviceProvisioning make_device_provisioning(std::string account_id, std::string device_id,
                                            int32_t registration_id) {
  DeviceProvisioning p;
  p.account_id = std::move(account_id);
  p.device_id = std::move(device_id);
  p.registration_id = registration_id;
  p.noise = vevod_engine::crypto::generate_x25519_keypair();
  p.identity = vevod_engine::crypto::generate_x25519_keypair();
  return p;
}

std::string provisioning_json(const DeviceProvisioning& p) {
  std::string out = "{\"accountId\":";
  append_json_string(out, p.account_id);
  out += ",\"deviceId\":";
  append_json_string(out, p.device_id);
  out += ",\"identityPublicKeyHex\":\"";
  // Hex digits need no escaping, so their quotes are literals here; append_json_string writes the
  // quotes of the ids itself.
  base::append_hex(out, base::ByteView(p.identity.public_key));
  out += "\",\"noisePublicKeyHex\":\"";
  base::append_hex(out, base::ByteView(p.noise.public_key));
  out += "\",\"registrationId\":";
  out += std::to_string(p.registration_id);
  out += '}';
  return out;
}

SessionResult<std::string> provision_device(SessionEngine& engine, const DeviceProvisioning& p) {
  auto saved = engine.save_device_state(p.account_id, p.device_id, p.registration_id,
                                        base::ByteView(p.noise.private_key),
                                        base::ByteView(p.identity.private_key));
  if (!saved.ok()) return base::err(std::move(saved).error());
  return provisioning_json(p);
}

}  // namespace session_engine

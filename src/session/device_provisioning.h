// Provisioning a device of an account: fresh key pairs, their private
// halves stored sealed, and the result the host receives (the public halves
// as hex). Keys are made by make_device_keys when the provisioning is asked
// for, so a caller that runs the database work later (in the store's turn)
// still provisions with keys of the moment it was called.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/x25519.h"
#include "session/session_engine.h"
#include "session/session_error.h"

namespace session_engine {

// The request: the device and its two fresh X25519 pairs, made in this
// order (Noise static pair, then identity pair). The pairs wipe their
// private halves when freed.
struct DeviceProvisioning {
  std::string account_id, device_id;
  int32_t registration_id = 0;
  vevod_engine::crypto::KeyPair noise, identity;
};

DeviceProvisioning make_device_provisioning(std::string account_id, std::string device_id,
                                            int32_t registration_id);

// Saves the device state (save_device_state) and returns the provisioning
// JSON, members in this order:
//   {"accountId":..,"deviceId":..,"identityPublicKeyHex":..,
//    "noisePublicKeyHex":..,"registrationId":..}
SessionResult<std::string> provision_device(SessionEngine& engine, const DeviceProvisioning& p);

// The JSON form alone (lower-case hex, strings escaped as session_json.h does).
std::string provisioning_json(const DeviceProvisioning& p);

}  // namespace session_engine

/*
 * Draws store identities at random and converts them to and from hex text.
 */
#include "db/storage/store_id.h"

#include <algorithm>

#include "base/hex.h"
#include "crypto/random.h"

namespace db_engine {

StoreId StoreId::random() {
  StoreId id;
  do {
    vevod_engine::crypto::random_fill(id.bytes);
  } while (std::all_of(id.bytes.begin(), id.bytes.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

std::optional<StoreId> StoreId::from_hex(std::string_view hex) {
  // Exactly 32 digits decode to 16 bytes, which the copy below needs because it writes into a
  // fixed 16-byte array.
  if (hex.size() != 32) return std::nullopt;
  auto bytes = base::decode_hex(hex);
  if (!bytes) return std::nullopt;
  StoreId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

std::string StoreId::hex() const {
  return base::encode_hex(bytes);
}

}  // namespace db_engine

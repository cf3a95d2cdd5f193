// StoreId: 16 random bytes drawn when a store's page file is made, written
// in its header (pager.h) and in the first record of its log (wal_record.h),
// so that a log is opened only beside the page file it belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace db_engine {

struct StoreId {
  std::array<uint8_t, 16> bytes{};

  // Fresh random bytes (never all zero).
  static StoreId random();
  // From 32 hex digits; nullopt for anything else.
  static std::optional<StoreId> from_hex(std::string_view hex);
  std::string hex() const;
  bool operator==(const StoreId&) const = default;
};

}  // namespace db_engine

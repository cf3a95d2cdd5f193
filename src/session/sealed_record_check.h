// SealedRecordCheck: what opening every sealed record of a store found
// (SessionEngine::check_sealed_records): per table the rows and sealed
// records read and how many opened, and each record that did not open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace session_engine {

struct SealedTableCount {
  std::string table;
  uint64_t rows = 0;
  uint64_t records = 0;  // sealed values (a device row holds two)
  uint64_t opened = 0;
};

struct SealedRecordFailure {
  std::string table;
  std::string account_id;
  std::string subject_kind;  // "peer", "device" or "prekey"
  std::string subject;       // the peer id, device id or prekey id
  std::string column;        // the sealed column
  // Malformed (too short to be sealed, or not a blob); otherwise the record
  // failed authentication under this passphrase's key.
  bool malformed = false;
  std::string detail;  // the failure's text
};

struct SealedRecordCheck {
  std::vector<SealedTableCount> tables;  // signal_sessions, device_state, prekeys
  std::vector<SealedRecordFailure> failures;
  // The passphrase is not the store's: the store's key check refused it (no
  // record is then tried, and `tables` is empty), or, in a store without a
  // key check, no record opened and at least one failed authentication
  // (failures then lists every record).
  bool wrong_passphrase = false;
  // Whether the store has a key check (and so the refusal came from it).
  bool key_checked = false;

  uint64_t records() const {
    uint64_t n = 0;
    for (const auto& t : tables) n += t.records;
    return n;
  }
};

}  // namespace session_engine

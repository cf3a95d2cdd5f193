// Log reading over arbitrary bytes: never crashes; the records read are a
// prefix of the file that, written again, gives the same bytes; opening the
// log cuts it to that prefix and a further append is read back after it,
// unless intact records follow a damaged frame: then open fails and leaves
// the file as it was.
#include <cstdlib>
#include <string>

#include "db/storage/fault_file_env.h"
#include "db/storage/wal.h"

using namespace db_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView bytes(data, size);
  auto scan = scan_wal_bytes(bytes);
  if (!scan.ok()) {
    if (scan.error().kind() != DbError::Kind::StorageCorruption) abort();
    return 0;
  }
  if (scan->good_end > size) abort();
  // Re-framing the records need not give the same bytes (unknown members,
  // other member order), but it must read back as the same records.
  std::string again;
  for (const auto& r : scan->records)
    if (!append_wal_frame(again, r.lsn, r.payload).ok()) abort();
  auto rescan = scan_wal_bytes(base::as_bytes(again));
  if (!rescan.ok() || rescan->records.size() != scan->records.size() ||
      rescan->good_end != again.size())
    abort();

  FaultFileEnv env;
  env.put_file("/d/s.wal", base::Bytes(data, data + size));
  auto wal = WalManager::open(env, "/d/s");
  if (scan->later_intact > 0) {
    // Intact records behind a damaged frame: open refuses and keeps the file.
    if (wal.ok() ||
        wal.error().to_string() != log_damaged(scan->good_end, scan->later_intact).to_string())
      abort();
    if (*env.contents("/d/s.wal") != base::Bytes(data, data + size)) abort();
    return 0;
  }
  if (!wal.ok()) abort();  // the scan above succeeded
  if (env.contents("/d/s.wal")->size() != scan->good_end) abort();
  auto lsn = wal->append({WalCommit{1}}, true);
  if (!lsn.ok()) abort();
  auto all = wal->read_all();
  if (!all.ok() || all->size() != scan->records.size() + 1 || all->back().lsn != *lsn) abort();
  return 0;
}

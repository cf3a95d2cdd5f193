// Catalog snapshot reading from outside bytes, two ways chosen by the first
// byte:
//  - even: the bytes are snapshot JSON. Reading never crashes; whatever
//    reads writes back to JSON that reads again to the same JSON, and its
//    indexes rebuild over the loaded rows. The stream reader, fed the
//    bytes in pieces, gives up or gives the same catalog.
//  - odd: the bytes are pages 1.. of a page file (64-byte pages, stamped
//    with their ids and CRCs by this harness so that the payloads and the
//    length field are what gets explored) behind a valid header, opened
//    with an empty log. Opening either fails with an error or yields a
//    database whose tables can be scanned.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db/engine/catalog_snapshot.h"
#include "db/engine/database.h"
#include "db/engine/velto_db.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/page.h"

using namespace db_engine;

namespace {

std::string json_of(const PersistedCatalog& pc) {
  TransactionManager txns;
  txns.next_txn_id = pc.next_txn_id;
  txns.max_committed = pc.max_committed;
  txns.committed.insert(pc.committed_txns.begin(), pc.committed_txns.end());
  return catalog_snapshot_json(pc.catalog, txns);
}

// The stream reader, fed in pieces of `chunk` bytes, gives up or gives what
// the whole-text reader gives.
void stream_agrees(std::string_view text, size_t chunk,
                   const base::Result<PersistedCatalog, std::string>& whole) {
  SnapshotStreamReader reader;
  for (size_t at = 0; at < text.size(); at += chunk) reader.feed(text.substr(at, chunk));
  std::shared_ptr<SnapshotMemo> memo;
  auto streamed = reader.finish(&memo);
  if (!streamed) return;
  if (!whole.ok() || json_of(*streamed) != json_of(*whole) ||
      streamed->committed_txns != whole->committed_txns)
    abort();
}

void json_round_trip(std::string_view text) {
  auto pc = read_catalog_snapshot(text);
  stream_agrees(text, text.empty() ? 1 : 1 + uint8_t(text[0]) % 13, pc);
  if (!pc.ok()) return;
  std::string once = json_of(*pc);
  auto again = read_catalog_snapshot(once);
  if (!again.ok()) abort();
  if (json_of(*again) != once) abort();

  Database db;
  db.catalog = std::move(pc->catalog);
  for (auto& [name, t] : db.catalog.tables) t->reindex();
  db.rebuild_all_indexes();
}

void open_page_file(const uint8_t* data, size_t size) {
  constexpr size_t kPs = 64;
  base::Bytes file(kPs, 0);
  std::memcpy(file.data(), "VELTODB1", 8);
  base::put_u32_le(file.data() + 8, kPs);
  base::put_u64_le(file.data() + 12, 1);
  file.insert(file.end(), data, data + size);
  for (uint64_t id = 1; (id + 1) * kPs <= file.size(); ++id) {
    uint8_t* page = file.data() + id * kPs;
    base::put_u64_le(page, id);
    base::put_u32_le(page + 8, page_payload_crc(base::ByteView(page, kPs)));
  }
  auto env = std::make_shared<FaultFileEnv>();
  env->put_file("/d/s.db", std::move(file));
  VeltoDBOptions o;
  o.path = "/d/s.db";
  o.page_size = kPs;
  o.file_env = env;
  auto db = VeltoDB::open(std::move(o));
  if (!db.ok()) return;
  std::vector<std::string> names;
  for (const auto& [name, _] : state_of(**db).catalog.tables) names.push_back(name);
  for (const auto& name : names) (void)(*db)->execute("SELECT * FROM \"" + name + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    json_round_trip(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  else
    open_page_file(data + 1, size - 1);
  return 0;
}

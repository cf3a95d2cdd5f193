// Catalog snapshot reading from outside bytes, two ways chosen by the first
// byte:
//  - even: the bytes are snapshot JSON. Reading never crashes; whatever
//    reads writes back to JSON that reads again to the same JSON, and its
//    indexes rebuild over the loaded rows.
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

void json_round_trip(std::string_view text) {
  auto pc = read_catalog_snapshot(text);
  if (!pc.ok()) return;
  TransactionManager txns;
  txns.next_txn_id = pc->next_txn_id;
  txns.max_committed = pc->max_committed;
  txns.committed.insert(pc->committed_txns.begin(), pc->committed_txns.end());
  std::string once = catalog_snapshot_json(pc->catalog, txns);
  auto again = read_catalog_snapshot(once);
  if (!again.ok()) abort();
  TransactionManager txns2;
  txns2.next_txn_id = again->next_txn_id;
  txns2.max_committed = again->max_committed;
  txns2.committed.insert(again->committed_txns.begin(), again->committed_txns.end());
  if (catalog_snapshot_json(again->catalog, txns2) != once) abort();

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
  for (const auto& [name, _] : (*db)->state().catalog.tables) names.push_back(name);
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

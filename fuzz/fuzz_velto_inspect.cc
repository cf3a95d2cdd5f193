// The store inspector over arbitrary file contents: `info`, `check` and
// `wal` never crash, and a store `check` calls sound is one `info` can read.
// The input's first two bytes give the page file's length in 16-byte units;
// the page file follows, and the rest is the log.
#include <algorithm>
#include <cstdlib>

#include "velto/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t db_len = std::min(size - 2, size_t(data[0] | (data[1] << 8)) * 16);
  size_t split = 2 + db_len;
  velto::StoreFiles files;
  files.db_path = "fuzz.vdb";
  files.log_path = "fuzz.vdb.wal";
  files.db.assign(data + 2, data + split);
  if (split < size) files.log = base::Bytes(data + split, data + size);
  velto::Output check, info, wal;
  int check_status = velto::run_check(files, check);
  int info_status = velto::run_info(files, info);
  (void)velto::run_wal(files, wal);
  // A store that checks sound must also be one that info can describe.
  if (check_status == velto::kExitOk && info_status != velto::kExitOk) abort();
  return 0;
}

// Page file opening and page reading over arbitrary file bytes: never
// crashes, and every failure is one of the expected kinds. The first byte
// picks the configured page size; the rest is the file.
#include <cstdlib>

#include "db/storage/buffer_pool.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/pager.h"

using namespace db_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kSizes[] = {0, 19, 20, 32, 64, 256, 4096};
  size_t page_size = kSizes[data[0] % 7];
  FaultFileEnv env;
  env.put_file("/d/s.db", base::Bytes(data + 1, data + size));
  auto pager = Pager::open(env, "/d/s.db", page_size);
  if (!pager.ok()) {
    if (pager.error().kind() != DbError::Kind::StorageCorruption) abort();
    return 0;
  }
  if (pager->page_count() == 0 || pager->page_count() > (size / page_size) + 1) abort();
  BufferPool pool(4);
  for (uint64_t id = 0; id <= pager->page_count(); ++id) {
    auto page = pager->read_page(id);
    if (page.ok()) {
      if (page->data.size() != page_size || page->id != id) abort();
      // A page that verifies is found the same through the pool, and a
      // rewritten copy verifies again.
      auto cached = pool.fetch_page(*pager, id, false);
      if (!cached.ok() || (*cached)->data != page->data) abort();
      pool.unpin_page(id, true);
    } else {
      auto k = page.error().kind();
      // A header page shorter than a page (the file holds only its fields)
      // reads short: Io.
      bool short_header = id == 0 && size - 1 < page_size;
      bool expected = k == DbError::Kind::StorageCorruption ||
                      (k == DbError::Kind::NotFound && id >= pager->page_count()) ||
                      (k == DbError::Kind::Io && short_header);
      if (!expected) abort();
    }
  }
  if (!pool.flush_all(*pager, false).ok()) abort();
  for (uint64_t id = 1; id < pager->page_count(); ++id) {
    const Page* p = pool.cached(id);
    if (p && !pager->read_page(id).ok()) abort();
  }
  return 0;
}

// BufferPool: caches pages of a Pager, hands them out pinned, tracks dirty
// pages and writes them back on eviction or flush_all.
//
// Contract:
//  - fetch_page() returns a page pinned once more; the pointer stays valid
//    while the page is pinned (an unpinned page may be evicted by a later fetch).
//  - When full, the least recently used unpinned page is evicted, written back
//    first if dirty (stamped unless it is page 0). If every cached page is
//    pinned: IntegerOverflow "BufferPool exhausted: all cached pages are pinned".
//    A failed write-back leaves the victim cached and dirty.
//  - flush_all() writes every dirty page (stamped unless page 0) and, with
//    `sync`, syncs the file's data once after the writes before clearing the
//    dirty flags; on failure the pages not known to be written stay dirty.
//  - Read failures of a fetch are returned unchanged and nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "db/storage/page.h"
#include "db/storage/pager.h"

namespace db_engine {

class BufferPool {
 public:
  explicit BufferPool(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  DbResult<Page*> fetch_page(Pager& pager, uint64_t id, bool sync);
  // Releases one pin; `dirty` marks the page dirty (a clean unpin never
  // clears the flag). Unknown ids are ignored.
  void unpin_page(uint64_t id, bool dirty);
  DbResult<void> flush_all(Pager& pager, bool sync);
  // Moves `id` to the most recently used end.
  void touch(uint64_t id);

  size_t capacity() const { return capacity_; }
  size_t size() const { return pages_.size(); }
  // The cached page, or nullptr; does not pin or touch.
  const Page* cached(uint64_t id) const;
  // Least recently used first.
  std::vector<uint64_t> lru_order() const { return {lru_.begin(), lru_.end()}; }

 private:
  struct Slot {
    Page page;
    std::list<uint64_t>::iterator lru_pos;
  };
  DbResult<void> write_back(Pager& pager, Page& page, bool sync);

  size_t capacity_;
  std::list<uint64_t> lru_;  // least recently used at the front
  std::unordered_map<uint64_t, Slot> pages_;
};

}  // namespace db_engine

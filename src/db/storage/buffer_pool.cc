#include "db/storage/buffer_pool.h"

#include <algorithm>

namespace db_engine {

const Page* BufferPool::cached(uint64_t id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second.page;
}

void BufferPool::touch(uint64_t id) {
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  // O(1) move to the back instead of a scan of the queue.
  lru_.splice(lru_.end(), lru_, it->second.lru_pos);
}

DbResult<void> BufferPool::write_back(Pager& pager, Page& page, bool sync) {
  if (page.id != 0) page.update_checksum();
  return pager.write_page(page, sync);
}

DbResult<Page*> BufferPool::fetch_page(Pager& pager, uint64_t id, bool sync) {
  if (auto it = pages_.find(id); it != pages_.end()) {
    touch(id);
    ++it->second.page.pin_count;
    return &it->second.page;
  }
  if (pages_.size() >= capacity_) {
    auto victim = std::find_if(lru_.begin(), lru_.end(),
                               [this](uint64_t v) { return pages_.at(v).page.pin_count == 0; });
    if (victim == lru_.end())
      return base::err(DbError::overflow("BufferPool exhausted: all cached pages are pinned"));
    auto slot = pages_.find(*victim);
    // Write a dirty victim back before dropping it: if the write fails the
    // page stays cached and dirty instead of losing its changes.
    if (slot->second.page.dirty) {
      BASE_TRY(write_back(pager, slot->second.page, sync));
      slot->second.page.dirty = false;
    }
    lru_.erase(victim);
    pages_.erase(slot);
  }
  BASE_ASSIGN_OR_RETURN(Page page, pager.read_page(id));
  auto pos = lru_.insert(lru_.end(), id);
  auto [it, inserted] = pages_.emplace(id, Slot{std::move(page), pos});
  (void)inserted;
  ++it->second.page.pin_count;
  return &it->second.page;
}

void BufferPool::unpin_page(uint64_t id, bool dirty) {
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  Page& p = it->second.page;
  if (p.pin_count > 0) --p.pin_count;
  if (dirty) p.dirty = true;
}

DbResult<void> BufferPool::flush_all(Pager& pager, bool sync) {
  // Ascending ids: sequential writes. With `sync` the file's data is forced
  // once after all writes rather than after each one; a page counts as clean
  // only once that sync has succeeded.
  std::vector<Page*> dirty;
  for (auto& [id, slot] : pages_)
    if (slot.page.dirty) dirty.push_back(&slot.page);
  std::sort(dirty.begin(), dirty.end(), [](const Page* a, const Page* b) { return a->id < b->id; });
  for (Page* p : dirty) {
    auto r = write_back(pager, *p, false);
    if (!r.ok()) return r;
    if (!sync) p->dirty = false;
  }
  if (sync && !dirty.empty()) {
    BASE_TRY(pager.sync_data());
    for (Page* p : dirty) p->dirty = false;
  }
  return {};
}

}  // namespace db_engine

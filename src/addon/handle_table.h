// A process-wide table from handle to an owned native object, guarded by its
// own mutex. Handles come from next_id (shared by every table); removing an
// entry gives its handle back to the counter after the table mutex is
// released, so no path holds two of the three mutexes at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "addon/handle_counter.h"

namespace addon {

template <typename T>
class HandleTable {
 public:
  // Inserts `obj` under `id` (taken from next_id by the caller beforehand).
  void insert(uint32_t id, std::unique_ptr<T> obj) {
    std::lock_guard<std::mutex> lock(mu_);
    map_[id] = std::move(obj);
  }

  // Removes and returns the entry (nullptr when absent); the handle is
  // released for reuse after a wrap.
  std::unique_ptr<T> remove(uint32_t id) {
    std::unique_ptr<T> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = map_.find(id);
      if (it == map_.end()) return nullptr;
      out = std::move(it->second);
      map_.erase(it);
    }
    release_id(id);
    return out;
  }

  // Runs fn(T&) under the mutex; returns false (fn not called) when absent.
  template <typename F>
  bool with(uint32_t id, F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    fn(*it->second);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint32_t, std::unique_ptr<T>> map_;
};

// The table is created on first use and lives for the rest of the process;
// environments and process exit leave it alone.
template <typename T>
HandleTable<T>& process_table() {
  static HandleTable<T>* t = new HandleTable<T>();
  return *t;
}

}  // namespace addon

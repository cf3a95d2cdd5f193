// IncrementalHashMap<K, T, Hash>: a chained hash map whose growth never
// moves every entry at once. When it outgrows its bucket array it allocates
// one twice the size and moves the old array's chains over a few buckets at
// a time, at each later insert, looking keys up in both arrays meanwhile; a
// lookup or an insert costs the same at a million entries as at a thousand,
// where a whole rehash on one insert would hold that caller for tens of
// milliseconds. The move is done long before the next growth can start
// (it moves kMoveStep buckets per insert and the next growth needs as many
// inserts as there are old buckets).
//
// Nodes never move: a Node* stays valid until its entry is erased. Large
// bucket arrays are mapped from the system, so a new one costs no clearing
// (its pages come zeroed as they are first touched) and an old one goes back
// at once. Not thread-safe; the cache's lock guards it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace session_engine {

template <typename K, typename T, typename Hash>
class IncrementalHashMap {
 public:
  struct Node {
    template <typename KK, typename TT>
    Node(KK&& k, TT&& v, size_t h)
        : first(std::forward<KK>(k)), second(std::forward<TT>(v)), hash(h) {}
    const K first;
    T second;
    Node* next = nullptr;  // chain of the bucket
    size_t hash;
  };

  IncrementalHashMap() = default;
  ~IncrementalHashMap() { clear(); }
  IncrementalHashMap(IncrementalHashMap&& o) noexcept { steal(o); }
  IncrementalHashMap& operator=(IncrementalHashMap&& o) noexcept {
    if (this != &o) {
      clear();
      steal(o);
    }
    return *this;
  }
  IncrementalHashMap(const IncrementalHashMap&) = delete;
  IncrementalHashMap& operator=(const IncrementalHashMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Node* find(const K& key) const {
    if (size_ == 0) return nullptr;
    const size_t h = Hash{}(key);
    for (Node* n = *bucket(h); n; n = n->next)
      if (n->hash == h && n->first == key) return n;
    return nullptr;
  }

  // Inserts an entry under `key`, which the map must not hold yet.
  template <typename KK, typename TT>
  Node* emplace_new(KK&& key, TT&& value) {
    const size_t h = Hash{}(key);
    grow_step();
    Node* n = new Node(std::forward<KK>(key), std::forward<TT>(value), h);
    Node** b = bucket(h);
    n->next = *b;
    *b = n;
    ++size_;
    return n;
  }

  // Erases the entry of `n` (a node of this map).
  void erase(Node* n) {
    for (Node** p = bucket(n->hash); *p; p = &(*p)->next)
      if (*p == n) {
        *p = n->next;
        break;
      }
    --size_;
    delete n;
  }

  // Calls fn(Node&) for every entry, in no particular order; fn must not
  // change the map.
  template <typename F>
  void for_each(F&& fn) const {
    if (old_)
      for (size_t i = moved_; i < old_size_; ++i)
        for (Node* n = old_[i]; n; n = n->next) fn(*n);
    for (size_t i = 0; i < cur_size_; ++i)
      for (Node* n = cur_[i]; n; n = n->next) fn(*n);
  }

  // Buckets moved from the old array per insert while a growth is under way.
  static constexpr size_t kMoveStep = 8;

 private:
  static constexpr size_t kFirstSize = 16;
  // Arrays from this size on are mapped from the system, not the heap.
  static constexpr size_t kMapBytes = size_t(256) << 10;

  Node** bucket(size_t h) const {
    if (old_) {
      const size_t i = h & (old_size_ - 1);
      if (i >= moved_) return &old_[i];
    }
    return &cur_[h & (cur_size_ - 1)];
  }

  // Before an insert: a few buckets of a growth under way move; an array
  // full to one entry per bucket starts the next growth.
  void grow_step() {
    if (old_) {
      for (size_t k = 0; k < kMoveStep && moved_ < old_size_; ++k, ++moved_) {
        Node* n = old_[moved_];
        while (n) {
          Node* next = n->next;
          Node** b = &cur_[n->hash & (cur_size_ - 1)];
          n->next = *b;
          *b = n;
          n = next;
        }
      }
      if (moved_ == old_size_) {
        release_array(old_, old_size_);
        old_ = nullptr;
        old_size_ = moved_ = 0;
      }
      return;
    }
    if (cur_size_ == 0) {
      cur_ = new_array(kFirstSize);
      cur_size_ = kFirstSize;
      return;
    }
    if (size_ + 1 <= cur_size_) return;
    Node** bigger = new_array(cur_size_ * 2);
    old_ = cur_;
    old_size_ = cur_size_;
    moved_ = 0;
    cur_size_ = old_size_ * 2;
    cur_ = bigger;
  }

  static Node** new_array(size_t n) {
    const size_t bytes = n * sizeof(Node*);
    void* p;
    if (bytes >= kMapBytes) {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
      p = std::calloc(n, sizeof(Node*));
      if (!p) throw std::bad_alloc();
    }
    return static_cast<Node**>(p);
  }
  static void release_array(Node** a, size_t n) {
    if (!a) return;
    const size_t bytes = n * sizeof(Node*);
    if (bytes >= kMapBytes)
      munmap(a, bytes);
    else
      std::free(a);
  }

  void clear() {
    auto drop = [](Node* n) {
      while (n) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    };
    if (old_)
      for (size_t i = moved_; i < old_size_; ++i) drop(old_[i]);
    for (size_t i = 0; i < cur_size_; ++i) drop(cur_[i]);
    release_array(old_, old_size_);
    release_array(cur_, cur_size_);
    old_ = cur_ = nullptr;
    old_size_ = cur_size_ = moved_ = size_ = 0;
  }
  void steal(IncrementalHashMap& o) {
    cur_ = std::exchange(o.cur_, nullptr);
    old_ = std::exchange(o.old_, nullptr);
    cur_size_ = std::exchange(o.cur_size_, 0);
    old_size_ = std::exchange(o.old_size_, 0);
    moved_ = std::exchange(o.moved_, 0);
    size_ = std::exchange(o.size_, 0);
  }

  Node** cur_ = nullptr;
  size_t cur_size_ = 0;   // a power of two, or 0 before the first insert
  Node** old_ = nullptr;  // the array being moved from, while a growth is under way
  size_t old_size_ = 0;
  size_t moved_ = 0;  // old buckets [0, moved_) are moved
  size_t size_ = 0;
};

}  // namespace session_engine

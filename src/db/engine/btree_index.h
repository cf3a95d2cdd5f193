// BTreeIndex: a map from index keys to the row ids (VersionedRow row_id)
// holding them. Keys are stored in their order-preserving byte encoding
// (index_key.h) in a hash table, so an equality lookup costs one probe
// whatever the table's size; sorted() gives the entries in key order. A unique index holds at most
// one id per key and refuses a second (even the same id); a non-unique index keeps each key's ids
// in ascending row_id order, which is the table's row order. The definition
// (name, table, columns, unique) is persisted; entries are rebuilt from rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/engine/index_key.h"
#include "db/sql/planner.h"

namespace db_engine {

// The ascending row ids of one key. A single id (every key of a unique
// index, most keys of others) is held inline; more spill to the heap, and a
// list that has spilled stays there. Erasing from a long list marks the id
// erased instead of moving every later id down (deleting an old row of a
// key that holds many would otherwise cost the length of the list); the
// list is compacted once half of it is erased, so erases cost a constant
// on average and iteration skips at most as many erased ids as it yields.
class IdList {
 public:
  class const_iterator {
   public:
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    uint64_t operator*() const { return list_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class IdList;
    const_iterator(const IdList* list, size_t i) : list_(list), i_(i) { skip(); }
    void skip() {
      while (i_ < list_->slots() && list_->erased(i_)) ++i_;
    }
    const IdList* list_ = nullptr;
    size_t i_ = 0;
  };

  IdList() = default;
  IdList(const IdList& o)
      : one_(o.one_),
        one_n_(o.one_n_),
        many_(o.many_ ? std::make_unique<Spill>(*o.many_) : nullptr) {}
  IdList& operator=(const IdList& o) {
    if (this != &o) *this = IdList(o);
    return *this;
  }
  IdList(IdList&&) noexcept = default;
  IdList& operator=(IdList&&) noexcept = default;

  size_t size() const { return spilled() ? many_->ids.size() - many_->erased_count : one_n_; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots()); }
  std::vector<uint64_t> to_vector() const { return {begin(), end()}; }

  // Adds `id` in order unless present.
  void insert(uint64_t id);
  // Removes `id`; false when absent.
  bool erase(uint64_t id);

  friend bool operator==(const IdList& a, const IdList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The ids of a list that holds more than one, behind a pointer so that
  // the usual list (one id: every key of a unique index) costs 24 bytes in
  // its index entry.
  struct Spill {
    std::vector<uint64_t> ids;  // every id (erased ones included)
    std::vector<bool> erased;   // empty, or one flag per entry of `ids`
    size_t erased_count = 0;
  };

  bool spilled() const { return many_ && !many_->ids.empty(); }
  size_t slots() const { return spilled() ? many_->ids.size() : one_n_; }
  uint64_t at(size_t i) const { return spilled() ? many_->ids[i] : one_; }
  bool erased(size_t i) const { return spilled() && !many_->erased.empty() && many_->erased[i]; }
  void compact();

  uint64_t one_ = 0;
  uint8_t one_n_ = 0;            // 0 or 1: the id held inline while nothing has spilled
  std::unique_ptr<Spill> many_;  // once spilled
};

// The definition fields (name, table, columns) are the planner's IndexInfo.
class BTreeIndex : public IndexInfo {
 public:
  using Entries = std::unordered_map<EncodedKey, IdList>;

  BTreeIndex() = default;
  BTreeIndex(std::string name_, std::string table_, std::vector<std::string> columns_, bool unique_)
      : IndexInfo{std::move(name_), std::move(table_), std::move(columns_)}, unique(unique_) {}

  bool unique = false;

  // Unique: fails with "Unique index '<name>' violation" when the key has any
  // id, changing nothing. Non-unique: adds the id unless already there.
  std::optional<std::string> insert(const EncodedKey& key, uint64_t row_id);
  // Removes `row_id` from the key's list (dropping an emptied key); a missing
  // key or id is ignored.
  void remove(const EncodedKey& key, uint64_t row_id);
  // The key's ids, or an empty list.
  const IdList& lookup_eq(const EncodedKey& key) const;

  std::optional<std::string> insert(const IndexKey& key, uint64_t row_id) {
    return insert(encode_index_key(key), row_id);
  }
  void remove(const IndexKey& key, uint64_t row_id) { remove(encode_index_key(key), row_id); }
  const IdList& lookup_eq(const IndexKey& key) const { return lookup_eq(encode_index_key(key)); }
  void clear() { entries_.clear(); }
  // Moves the entries of `part` (an index of the same definition, filled
  // separately) into this one, relinking their nodes without copying keys.
  // A key already here keeps its ids; `part` is left with those entries.
  void absorb(BTreeIndex& part) { entries_.merge(part.entries_); }
  // Room for `keys` keys without rehashing.
  void reserve(size_t keys) { entries_.reserve(keys); }

  const Entries& entries() const { return entries_; }
  // The entries in key order.
  std::map<EncodedKey, std::vector<uint64_t>> sorted() const {
    std::map<EncodedKey, std::vector<uint64_t>> out;
    for (const auto& [k, ids] : entries_) out.emplace(k, ids.to_vector());
    return out;
  }
  size_t key_count() const { return entries_.size(); }

  std::string violation_text() const { return "Unique index '" + name + "' violation"; }

 private:
  Entries entries_;
};

}  // namespace db_engine

// BoundedSessionCache<K, V>: the session store's in-memory write-back cache.
//
// Entries are kept in least-recently-used order and bounded by an entry count
// and a byte budget (only the caller-supplied size of each value is charged).
// Clean entries are evicted, oldest first, to make room; they also expire one
// time-to-live after insertion, checked only by `get`. Dirty and Flushing
// entries are never evicted and never expire: when only they remain, `insert`
// stores the new entry anyway and the cache exceeds its limits.
//
// Recency is a sequence number per entry (larger = more recently used). The
// clean and dirty entries are indexed by that number, so moving a key to the
// back and finding the least-recently-used clean victim cost O(log n) instead
// of a scan of the whole order: a store opened with a large entry limit keeps
// puts cheap, and the results are those of the linear scans.
//
// Dirty entries are indexed per group (KeyGroup: the account of an
// (account, ...) key), so that taking one account's dirty entries for a
// flush costs what that account holds, not what every account holds.
//
// A flush may also take a group's dirty entries at once, whatever their
// number (take_dirty_group_later: the group's index changes hands, nothing
// is walked), and claim them as Flushing later, a spell at a time (claim).
// Until claimed they count as taken: they leave the dirty count and the
// dirty listings at the take, and any call that looks at or changes one of
// them (an insert under its key, a get, entry, set_state) first claims that
// one entry, with the version it had at the take, so every caller sees it
// Flushing as after an eager take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/prefetch.h"
#include "session/incremental_hash_map.h"

namespace session_engine {

enum class EntryState { Clean, Dirty, Flushing };

template <typename V>
struct CacheEntry {
  V value;
  base::MonoInstant expires_at;  // insertion time + ttl; never refreshed
  uint64_t version = 0;
  size_t size = 0;  // bytes charged to the budget
  EntryState state = EntryState::Clean;
};

// Hash for the cache's key types: scalars, texts, pairs and tuples of them.
template <typename T>
struct KeyHash {
  size_t operator()(const T& v) const { return std::hash<T>{}(v); }
};
namespace detail {
inline size_t hash_mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace detail
template <typename... Ts>
struct KeyHash<std::tuple<Ts...>> {
  size_t operator()(const std::tuple<Ts...>& t) const {
    size_t seed = 0;
    std::apply(
        [&](const auto&... e) {
          ((seed = detail::hash_mix(seed, KeyHash<std::decay_t<decltype(e)>>{}(e))), ...);
        },
        t);
    return seed;
  }
};
template <typename A, typename B>
struct KeyHash<std::pair<A, B>> {
  size_t operator()(const std::pair<A, B>& p) const {
    return detail::hash_mix(KeyHash<A>{}(p.first), KeyHash<B>{}(p.second));
  }
};

// The group of a key: the account of an (account, ...) tuple; for a text
// key, the text itself; other keys form a single group.
template <typename K>
struct KeyGroup {
  static std::string_view of(const K&) { return {}; }
};
template <>
struct KeyGroup<std::string> {
  static std::string_view of(const std::string& k) { return k; }
};
template <typename... Rest>
struct KeyGroup<std::tuple<std::string, Rest...>> {
  static std::string_view of(const std::tuple<std::string, Rest...>& k) { return std::get<0>(k); }
};

template <typename K, typename V>
class BoundedSessionCache {
  struct Slot {
    CacheEntry<V> entry;
    uint64_t seq;  // recency stamp
  };
  using Map = IncrementalHashMap<K, Slot, KeyHash<K>>;
  using Node = typename Map::Node;
  struct TakeState;

 public:
  using Entry = CacheEntry<V>;
  using Clock = std::function<base::MonoInstant()>;

  BoundedSessionCache(size_t max_entries, size_t max_bytes, std::chrono::milliseconds ttl,
                      Clock clock = &base::mono_now)
      : max_entries_(max_entries), max_bytes_(max_bytes), ttl_(ttl), clock_(std::move(clock)) {}

  // Movable but not copyable: the indexes point into the entry map's nodes,
  // which a move keeps in place.
  BoundedSessionCache(BoundedSessionCache&&) = default;
  BoundedSessionCache& operator=(BoundedSessionCache&&) = default;
  BoundedSessionCache(const BoundedSessionCache&) = delete;
  BoundedSessionCache& operator=(const BoundedSessionCache&) = delete;

  // The value under `key`, or nullptr. Counts a hit or a miss; a clean entry
  // past its expiry is removed (a miss). A hit makes the key most recent.
  // The pointer is valid until the next call that changes the cache.
  const V* get(const K& key) {
    const base::MonoInstant now = clock_();
    Node* it = map_.find(key);
    if (!it) {
      ++misses_;
      return nullptr;
    }
    if (it->second.entry.state == EntryState::Clean && now >= it->second.entry.expires_at) {
      erase(it);
      ++misses_;
      return nullptr;
    }
    ++hits_;
    claim_if_taken(*it);
    touch(it);
    return &it->second.entry.value;
  }

  // Stores the entry, replacing any entry under the key (not an eviction),
  // after evicting least-recently-used clean entries until one more entry of
  // `size` bytes fits. Never fails.
  void insert(K key, V value, size_t size, EntryState state, uint64_t version) {
    (void)store(std::move(key), std::move(value), size, state,
                [version](const Entry*) { return version; });
  }
  // insert() with the version one above that of the entry it replaces (1
  // when there is none), found with the same lookup; returns that version.
  uint64_t insert_next_version(K key, V value, size_t size, EntryState state) {
    return store(std::move(key), std::move(value), size, state,
                 [](const Entry* old) { return old ? old->version + 1 : uint64_t(1); });
  }

  // Removes the entry and returns its value; no counter changes.
  std::optional<V> remove(const K& key) {
    Node* it = map_.find(key);
    if (!it) return std::nullopt;
    std::optional<V> out(std::move(it->second.entry.value));
    erase(it);
    return out;
  }

  // Keys of the entries in state Dirty (Flushing ones are not included).
  std::vector<K> dirty_keys() const {
    return dirty_keys_if([](const K&) { return true; });
  }
  // The dirty keys for which pred(key) holds, least recently used first.
  template <typename Pred>
  std::vector<K> dirty_keys_if(Pred pred) const {
    std::vector<K> out;
    for (const Node* n : dirty_in_order(pred)) out.push_back(n->first);
    return out;
  }

  // Every key (any state) for which pred(key) holds, in no particular order.
  template <typename Pred>
  std::vector<K> keys_if(Pred pred) const {
    std::vector<K> out;
    map_.for_each([&](const Node& n) {
      if (pred(n.first)) out.push_back(n.first);
    });
    return out;
  }

  // Entry access without counting and without changing the order.
  const Entry* entry(const K& key) const {
    Node* it = map_.find(key);
    if (!it) return nullptr;
    // Claiming a taken entry leaves what the cache holds as it was (the
    // entry counts as Flushing either way).
    const_cast<BoundedSessionCache*>(this)->claim_if_taken(*it);
    return &it->second.entry;
  }
  // Changes an entry's write-back state; false when the key is absent.
  bool set_state(const K& key, EntryState state) {
    Node* it = map_.find(key);
    if (!it) return false;
    claim_if_taken(*it);
    restate(*it, state);
    return true;
  }

  // A handle on one entry, for walking a set of entries without looking
  // each key up again. It stays valid until that entry is removed or
  // replaced (other inserts, lookups, evictions of other entries and state
  // changes keep it).
  class Ref {
   public:
    const K& key() const { return node_->first; }
    const Entry& entry() const { return node_->second.entry; }

   private:
    friend class BoundedSessionCache;
    explicit Ref(Node* n) : node_(n) {}
    Node* node_;
  };
  // The dirty entries for which pred(key) holds, least recently used first
  // (the entries of dirty_keys_if).
  template <typename Pred>
  std::vector<Ref> dirty_refs_if(Pred pred) {
    std::vector<Ref> out;
    for (Node* n : dirty_in_order(pred)) out.push_back(Ref(n));
    return out;
  }
  // dirty_refs_if(pred) with each of those entries moved to `state`.
  template <typename Pred>
  std::vector<Ref> take_dirty_if(Pred pred, EntryState state) {
    std::vector<Ref> out;
    for (Node* n : dirty_in_order(pred)) {
      restate(*n, state);
      out.push_back(Ref(n));
    }
    return out;
  }
  // The dirty entries of one group (KeyGroup), least recently used first,
  // each moved to `state` (Clean or Flushing) in the same walk; costs what
  // the group holds.
  std::vector<Ref> take_dirty_group(std::string_view group, EntryState state) {
    std::vector<Ref> out;
    if (state == EntryState::Dirty) return out;
    auto g = dirty_.find(group);
    if (g == dirty_.end()) return out;
    Index& from = g->second;
    Index& to = index_of(state);
    out.reserve(from.size());
    while (!from.empty()) {
      auto nh = from.extract(from.begin());
      Node* n = nh.mapped();
      n->second.entry.state = state;
      to.insert(to.end(), std::move(nh));
      out.push_back(Ref(n));
    }
    dirty_count_ -= out.size();
    dirty_.erase(g);
    return out;
  }
  // The dirty entries of one group taken at once (take_dirty_group_later),
  // to be claimed with claim(); null when the group had none.
  class Take {
   public:
    Take() = default;
    explicit operator bool() const { return t_ != nullptr; }
    // Entries of the take not claimed yet.
    size_t unclaimed() const { return t_ ? t_->idx.size() + t_->early.size() : 0; }

   private:
    friend class BoundedSessionCache;
    explicit Take(TakeState* t) : t_(t) {}
    TakeState* t_ = nullptr;
  };
  // Takes the group's dirty entries in a time that does not grow with their
  // number: they count as Flushing from now on (see the top of the file).
  // As with handles on Flushing entries, until the take is claimed and
  // settled its entries are put again by others at most, never made Clean
  // or removed by them (the handles claim hands out must stay valid).
  Take take_dirty_group_later(std::string_view group) {
    auto g = dirty_.find(group);
    if (g == dirty_.end() || g->second.empty()) return Take();
    auto t = std::make_unique<TakeState>();
    t->group.assign(group);
    t->idx.swap(g->second);
    dirty_count_ -= t->idx.size();
    Take out(t.get());
    takes_[t->group].push_back(std::move(t));
    return out;
  }
  // Claims up to `max` entries of `take` (each becomes Flushing, and
  // add(Ref, version at the take) is called for it); once every entry is
  // claimed the take is released, `take` becomes null and claim returns
  // true.
  template <typename Add>
  bool claim(Take& take, size_t max, Add&& add) {
    TakeState* t = take.t_;
    if (!t) return true;
    for (auto& [ref, version] : t->early) add(ref, version);
    t->early.clear();
    for (size_t i = 0; i < max && !t->idx.empty(); ++i) {
      auto nh = t->idx.extract(t->idx.begin());
      Node* n = nh.mapped();
      n->second.entry.state = EntryState::Flushing;
      flushing_.insert(flushing_.end(), std::move(nh));
      add(Ref(n), n->second.entry.version);
    }
    if (!t->idx.empty()) return false;
    release(t);
    take = Take();
    return true;
  }

  void set_state(Ref r, EntryState state) { restate(*r.node_, state); }
  // Removes the entry; no counter changes.
  void remove(Ref r) { erase(r.node_); }

  // Asks the processor to load the entry that a new one would evict now
  // (the least recently used clean one, when the cache is full): a hint
  // with no effect on the contents, for a caller about to insert after
  // other work.
  void prefetch_victim() const {
    if (map_.size() < max_entries_ || clean_.empty()) return;
    base::prefetch_range(clean_.begin()->second, sizeof(Node));
  }

  size_t length() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t current_bytes() const { return current_bytes_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }
  uint64_t evictions() const { return evictions_; }
  size_t max_entries() const { return max_entries_; }
  size_t max_bytes() const { return max_bytes_; }
  std::chrono::milliseconds ttl() const { return ttl_; }
  // Number of entries in state Dirty.
  size_t dirty_count() const { return dirty_count_; }

  // Keys from least to most recently used (diagnostics and tests).
  std::vector<K> keys_in_order() const {
    std::map<uint64_t, const K*> all;
    map_.for_each([&](const Node& n) { all[n.second.seq] = &n.first; });
    std::vector<K> out;
    out.reserve(all.size());
    for (const auto& [seq, k] : all) {
      (void)seq;
      out.push_back(*k);
    }
    return out;
  }

 private:
  // Recency stamp -> map node (stable until the entry is erased).
  // Flushing entries sit in `flushing_`, which only keeps the stamps unique.
  using Index = std::map<uint64_t, Node*>;
  // A take in progress: the group's entries still marked Dirty, by stamp,
  // and those claimed early (with their version at the take). A take whose
  // entries were all removed stays until its claim releases it.
  struct TakeState {
    std::string group;
    Index idx;
    std::vector<std::pair<Ref, uint64_t>> early;
  };
  struct GroupHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Dirty entries by group. A flush that takes a group drops it; a group
  // emptied otherwise (its entries removed or made clean one by one) is kept
  // for its next dirty entry, so a group is not dropped and made again on
  // every put of its only dirty entry.
  using DirtyGroups = std::unordered_map<std::string, Index, GroupHash, std::equal_to<>>;

  // The dirty entries for which pred(key) holds, least recently used first.
  template <typename Pred>
  std::vector<Node*> dirty_in_order(Pred pred) const {
    std::vector<std::pair<uint64_t, Node*>> found;
    for (const auto& [group, idx] : dirty_) {
      (void)group;
      for (const auto& [seq, node] : idx)
        if (pred(node->first)) found.emplace_back(seq, node);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Node*> out;
    out.reserve(found.size());
    for (const auto& f : found) out.push_back(f.second);
    return out;
  }

  template <typename VersionOf>
  uint64_t store(K key, V value, size_t size, EntryState state, VersionOf version_of) {
    Node* it = map_.find(key);
    const bool had = it != nullptr;
    uint64_t version;
    if (had) {
      // Replaced in place: the node is taken out of its index and its bytes
      // out of the budget, so the eviction below treats it as gone. A taken
      // entry is claimed first: its take writes the newer value and leaves
      // it dirty, as for an entry already Flushing.
      claim_if_taken(*it);
      version = version_of(&it->second.entry);
      unindex(*it);
      const size_t sz = it->second.entry.size;
      current_bytes_ = current_bytes_ > sz ? current_bytes_ - sz : 0;
    } else {
      version = version_of(nullptr);
    }
    while (!(map_.size() - (had ? 1 : 0) < max_entries_ && fits(size))) {
      if (clean_.empty()) break;  // only unwritten entries left: limits are soft
      // The victim's index node is the first one: taken out by position
      // (a search by its stamp would walk the whole depth of the index).
      auto nh = clean_.extract(clean_.begin());
      erase_unindexed(nh.mapped());
      ++evictions_;
    }
    current_bytes_ += size;
    Entry e{std::move(value), clock_() + ttl_, version, size, state};
    if (had) {
      it->second.entry = std::move(e);
    } else {
      it = map_.emplace_new(std::move(key), Slot{std::move(e), 0});
    }
    it->second.seq = ++next_seq_;
    link(*it);
    return version;
  }

  // Moves the node's index entry to the index of `state` (the index node
  // itself is moved, nothing is allocated).
  void restate(Node& node, EntryState state) {
    Slot& s = node.second;
    if (s.entry.state == state) return;
    auto nh = unlink(node);
    s.entry.state = state;
    Index& to = index_for(node);
    if (nh) {
      to.insert(to.end(), std::move(nh));
    } else {
      to.emplace(s.seq, &node);
    }
    if (state == EntryState::Dirty) ++dirty_count_;
  }

  bool fits(size_t size) const { return size <= max_bytes_ && current_bytes_ <= max_bytes_ - size; }
  // The index of a clean or flushing entry.
  Index& index_of(EntryState s) { return s == EntryState::Clean ? clean_ : flushing_; }
  // The index that holds (or is to hold) the node, by its state.
  Index& index_for(const Node& node) {
    if (node.second.entry.state != EntryState::Dirty) return index_of(node.second.entry.state);
    const std::string_view g = KeyGroup<K>::of(node.first);
    auto it = dirty_.find(g);
    if (it == dirty_.end()) it = dirty_.emplace(std::string(g), Index()).first;
    return it->second;
  }
  // Adds the node to the index of its state under its stamp.
  void link(Node& node) {
    Index& idx = index_for(node);
    idx.emplace_hint(idx.end(), node.second.seq, &node);
    if (node.second.entry.state == EntryState::Dirty) ++dirty_count_;
  }
  // Takes the node out of the index of its state.
  typename Index::node_type unlink(const Node& node) {
    const Slot& s = node.second;
    if (s.entry.state != EntryState::Dirty) return index_of(s.entry.state).extract(s.seq);
    auto g = dirty_.find(KeyGroup<K>::of(node.first));
    if (g == dirty_.end()) return {};
    auto nh = g->second.extract(s.seq);
    if (nh) --dirty_count_;
    return nh;
  }
  void unindex(const Node& node) { (void)unlink(node); }
  // Makes the entry the most recent: its index node moves to the back of
  // the same index under a new stamp (nothing is allocated).
  void touch(Node* it) {
    Index& idx = index_for(*it);
    auto nh = idx.extract(it->second.seq);
    it->second.seq = ++next_seq_;
    if (nh) {
      nh.key() = it->second.seq;
      idx.insert(idx.end(), std::move(nh));
    } else {
      idx.emplace_hint(idx.end(), it->second.seq, &*it);
    }
  }
  void erase(Node* it) {
    if (auto t = find_take(*it)) {
      t->idx.erase(it->second.seq);  // removed before its take wrote it
    } else {
      unindex(*it);
    }
    erase_unindexed(it);
  }

  // The take holding the node, when it is a taken entry not claimed yet
  // (stamps are unique, so only that take's index has the node's stamp).
  TakeState* find_take(const Node& node) {
    if (takes_.empty() || node.second.entry.state != EntryState::Dirty) return nullptr;
    auto g = takes_.find(KeyGroup<K>::of(node.first));
    if (g == takes_.end()) return nullptr;
    for (auto& t : g->second) {
      auto it = t->idx.find(node.second.seq);
      if (it != t->idx.end() && it->second == &node) return t.get();
    }
    return nullptr;
  }
  // Claims the node now when it is a taken entry: it becomes Flushing and
  // its take's early list holds it with its current version.
  void claim_if_taken(Node& node) {
    TakeState* t = find_take(node);
    if (!t) return;
    auto nh = t->idx.extract(node.second.seq);
    node.second.entry.state = EntryState::Flushing;
    flushing_.insert(std::move(nh));
    t->early.emplace_back(Ref(&node), node.second.entry.version);
  }
  void release(TakeState* t) {
    auto g = takes_.find(std::string_view(t->group));
    if (g == takes_.end()) return;
    auto& v = g->second;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->get() == t) {
        v.erase(it);
        break;
      }
    if (v.empty()) takes_.erase(g);
  }
  // erase() of an entry already out of its index.
  void erase_unindexed(Node* it) {
    const size_t sz = it->second.entry.size;
    current_bytes_ = current_bytes_ > sz ? current_bytes_ - sz : 0;
    map_.erase(it);
  }

  Map map_;
  Index clean_;
  DirtyGroups dirty_;
  size_t dirty_count_ = 0;
  Index flushing_;
  // Takes not fully claimed yet, by group (one per account of a flush in
  // flight, seldom more).
  std::unordered_map<std::string, std::vector<std::unique_ptr<TakeState>>, GroupHash,
                     std::equal_to<>>
      takes_;
  uint64_t next_seq_ = 0;
  size_t max_entries_;
  size_t max_bytes_;
  std::chrono::milliseconds ttl_;
  Clock clock_;
  size_t current_bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace session_engine

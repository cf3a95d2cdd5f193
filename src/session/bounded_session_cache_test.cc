#include "session/bounded_session_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "session/incremental_hash_map.h"

namespace session_engine {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  base::MonoInstant now{};
  // The returned function holds a pointer to this object and reads now at each call, so a later
  // change to now is seen by the cache. The clock must therefore outlive the cache and stay in
  // place.
  BoundedSessionCache<std::string, std::string>::Clock fn() {
    return [this] { return now; };
  }
};

using Cache = BoundedSessionCache<std::string, std::string>;

std::string key(int i) {
  std::string s = "k";
  s += std::to_string(i);
  return s;
}

// ---- the edge cases of the cache, one row each ----

struct Scenario {
  const char* name;
  // A failed ASSERT inside run leaves only that lambda, so check still runs afterwards and may
  // report follow-on failures.
  std::function<void(Cache&, FakeClock&)> run;
  std::function<void(Cache&)> check;
};

// GoogleTest finds this overload by argument lookup and uses it to print the row by name instead
// of dumping the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class CacheScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CacheScenario, Holds) {
  FakeClock clock;
  // Every row gets a fresh cache of 8 entries, 16384 bytes and a 100 ms lifetime; the numbers in
  // the table depend on these limits. The clock is declared first so that it is destroyed last.
  Cache c(8, 16384, 100ms, clock.fn());
  GetParam().run(c, clock);
  GetParam().check(c);
}

const Scenario kScenarios[] = {
    {"NinthCleanEvictsOldest",
     [](Cache& c, FakeClock&) {
       // The size is what the caller states, not the length of the value: here each one-character
       // value is charged 1 byte, other rows charge it 100 or 4000.
       for (int i = 0; i < 9; ++i) c.insert(key(i), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_EQ(c.length(), 8u);
       EXPECT_EQ(c.evictions(), 1u);
       EXPECT_EQ(c.entry(key(0)), nullptr);
       EXPECT_NE(c.entry(key(1)), nullptr);
       EXPECT_EQ(c.current_bytes(), 8u);
     }},
    {"ReadingOldestProtectsIt",
     [](Cache& c, FakeClock&) {
       for (int i = 0; i < 8; ++i) c.insert(key(i), "v", 1, EntryState::Clean, 1);
       // The read moves key 0 to the back, giving the order 1, 2, ..., 7, 0, so the ninth insert
       // has to evict key 1.
       ASSERT_NE(c.get(key(0)), nullptr);
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_NE(c.entry(key(0)), nullptr);
       EXPECT_EQ(c.entry(key(1)), nullptr);
       EXPECT_EQ(c.evictions(), 1u);
       // The entry() lookups above must not count as reads, or this would be more than 1.
       EXPECT_EQ(c.hits(), 1u);
     }},
    {"NineDirtyAllStay",
     [](Cache& c, FakeClock&) {
       // With no clean entry to evict, the cache is expected to grow past its limit of 8 rather
       // than lose a dirty one.
       for (int i = 0; i < 9; ++i) c.insert(key(i), "v", 1, EntryState::Dirty, 1);
     },
     [](Cache& c) {
       EXPECT_EQ(c.length(), 9u);
       EXPECT_EQ(c.evictions(), 0u);
       EXPECT_EQ(c.dirty_keys().size(), 9u);
     }},
    {"FlushingEntriesAreNotEvictedEither",
     [](Cache& c, FakeClock&) {
       for (int i = 0; i < 8; ++i) c.insert(key(i), "v", 1, EntryState::Dirty, 1);
       for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.set_state(key(i), EntryState::Flushing));
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_EQ(c.length(), 9u);
       EXPECT_EQ(c.evictions(), 0u);
     }},
    {"DirtyIsSkippedForTheOldestClean",
     [](Cache& c, FakeClock&) {
       // Key 0 is the oldest but dirty, so the victim search must pass over it and take key 1.
       c.insert(key(0), "v", 1, EntryState::Dirty, 1);
       for (int i = 1; i < 8; ++i) c.insert(key(i), "v", 1, EntryState::Clean, 1);
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_NE(c.entry(key(0)), nullptr);
       EXPECT_EQ(c.entry(key(1)), nullptr);
       EXPECT_EQ(c.evictions(), 1u);
     }},
    {"OversizedCleanEntryEvictsAllOthersAndIsStored",
     [](Cache& c, FakeClock&) {
       for (int i = 0; i < 5; ++i) c.insert(key(i), "v", 100, EntryState::Clean, 1);
       c.insert("dirty", "v", 10, EntryState::Dirty, 1);
       // 20000 exceeds the byte limit on its own, so no amount of eviction makes it fit. The five
       // clean entries go, the dirty one stays, and the total is 10 + 20000 = 20010.
       c.insert("big", "v", 20000, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_EQ(c.length(), 2u);
       EXPECT_NE(c.entry("big"), nullptr);
       EXPECT_NE(c.entry("dirty"), nullptr);
       EXPECT_EQ(c.evictions(), 5u);
       EXPECT_EQ(c.current_bytes(), 20010u);
     }},
    {"ByteLimitEvictsUntilTheNewEntryFits",
     [](Cache& c, FakeClock&) {
       for (int i = 0; i < 4; ++i) c.insert(key(i), "v", 4000, EntryState::Clean, 1);
       // After one eviction 12000 + 8000 = 20000 is still above 16384; after the second, 8000 +
       // 8000 = 16000 fits.
       c.insert("x", "v", 8000, EntryState::Clean, 1);  // 16000 + 8000: two must go
     },
     [](Cache& c) {
       EXPECT_EQ(c.evictions(), 2u);
       EXPECT_EQ(c.entry(key(0)), nullptr);
       EXPECT_EQ(c.entry(key(1)), nullptr);
       EXPECT_NE(c.entry(key(2)), nullptr);
       EXPECT_EQ(c.current_bytes(), 16000u);
     }},
    {"ReplacementIsNoEvictionAndAdjustsBytes",
     [](Cache& c, FakeClock&) {
       for (int i = 0; i < 8; ++i) c.insert(key(i), "v", 10, EntryState::Clean, 1);
       // The old entry stops counting before the limits are tested, so a full cache can replace
       // without evicting. The bytes go 80 - 10 + 25 = 95.
       c.insert(key(3), "w", 25, EntryState::Dirty, 2);
     },
     [](Cache& c) {
       EXPECT_EQ(c.length(), 8u);
       EXPECT_EQ(c.evictions(), 0u);
       EXPECT_EQ(c.current_bytes(), 95u);
       const auto* e = c.entry(key(3));
       ASSERT_NE(e, nullptr);
       EXPECT_EQ(e->value, "w");
       EXPECT_EQ(e->version, 2u);
       EXPECT_EQ(e->state, EntryState::Dirty);
       EXPECT_EQ(c.keys_in_order().back(), key(3));
     }},
    {"ExpiredCleanIsAMissDirtyOfSameAgeIsAHit",
     [](Cache& c, FakeClock& clock) {
       c.insert("clean", "a", 1, EntryState::Clean, 1);
       c.insert("dirty", "b", 1, EntryState::Dirty, 1);
       clock.now += 100ms;  // exactly at expiry: expired
       EXPECT_EQ(c.get("clean"), nullptr);
       const std::string* d = c.get("dirty");
       ASSERT_NE(d, nullptr);
       EXPECT_EQ(*d, "b");
     },
     [](Cache& c) {
       EXPECT_EQ(c.misses(), 1u);
       EXPECT_EQ(c.hits(), 1u);
       // The expired clean entry is dropped by the get that missed it, which leaves just the dirty
       // one and its single byte.
       EXPECT_EQ(c.length(), 1u);
       EXPECT_EQ(c.current_bytes(), 1u);
       EXPECT_EQ(c.entry("clean"), nullptr);
     }},
    {"ReadsDoNotRefreshExpiry",
     [](Cache& c, FakeClock& clock) {
       c.insert("k", "a", 1, EntryState::Clean, 1);
       clock.now += 60ms;
       ASSERT_NE(c.get("k"), nullptr);
       // This read comes at 99 ms and still hits; one more millisecond reaches 100 and misses. Had
       // the read at 60 ms renewed the lifetime, the entry would last until 160.
       clock.now += 39ms;
       ASSERT_NE(c.get("k"), nullptr);
       clock.now += 1ms;
       EXPECT_EQ(c.get("k"), nullptr);
     },
     [](Cache& c) {
       EXPECT_EQ(c.hits(), 2u);
       EXPECT_EQ(c.misses(), 1u);
     }},
    {"MissingKeyGetCountsMissRemoveCountsNothing",
     [](Cache& c, FakeClock&) {
       EXPECT_EQ(c.get("none"), nullptr);
       EXPECT_FALSE(c.remove("none").has_value());
     },
     [](Cache& c) {
       EXPECT_EQ(c.misses(), 1u);
       EXPECT_EQ(c.hits(), 0u);
       EXPECT_EQ(c.evictions(), 0u);
     }},
    {"RemoveReturnsValueAndFreesBytes",
     [](Cache& c, FakeClock&) {
       c.insert("a", "va", 7, EntryState::Dirty, 1);
       c.insert("b", "vb", 5, EntryState::Clean, 1);
       auto v = c.remove("a");
       ASSERT_TRUE(v.has_value());
       EXPECT_EQ(*v, "va");
     },
     [](Cache& c) {
       EXPECT_EQ(c.current_bytes(), 5u);
       EXPECT_TRUE(c.dirty_keys().empty());
       // The counters are unsigned, so a zero sum means that each of them is zero.
       EXPECT_EQ(c.hits() + c.misses() + c.evictions(), 0u);
     }},
    {"DirtyKeysOmitFlushing",
     [](Cache& c, FakeClock&) {
       c.insert("a", "v", 1, EntryState::Dirty, 1);
       c.insert("b", "v", 1, EntryState::Dirty, 1);
       c.insert("c", "v", 1, EntryState::Clean, 1);
       ASSERT_TRUE(c.set_state("a", EntryState::Flushing));
     },
     [](Cache& c) { EXPECT_EQ(c.dirty_keys(), std::vector<std::string>{"b"}); }},
    {"FlushedEntryKeepsItsRecencyWhenClean",
     [](Cache& c, FakeClock&) {
       c.insert(key(0), "v", 1, EntryState::Dirty, 1);
       for (int i = 1; i < 8; ++i) c.insert(key(i), "v", 1, EntryState::Clean, 1);
       ASSERT_TRUE(c.set_state(key(0), EntryState::Flushing));
       // Changing the state must not move the entry in the recency order; otherwise key 1 would be
       // the victim of the next insert.
       ASSERT_TRUE(c.set_state(key(0), EntryState::Clean));
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       // key 0 is still the least recently used, so it is the victim now.
       EXPECT_EQ(c.entry(key(0)), nullptr);
       EXPECT_NE(c.entry(key(1)), nullptr);
     }},
};

// The row name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(EdgeCases, CacheScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedSessionCache, TupleKeysCompareElementByElement) {
  BoundedSessionCache<std::tuple<std::string, std::string>, int> c(8, 16384, 100ms);
  // Both keys join to "abc", so a cache that compared concatenated text would mix them up. The
  // entries are dirty because this cache is given no fake clock, and dirty entries do not expire
  // however slowly the test runs.
  c.insert({"a", "bc"}, 1, 1, EntryState::Dirty, 1);
  c.insert({"ab", "c"}, 2, 1, EntryState::Dirty, 1);
  ASSERT_NE(c.get({"a", "bc"}), nullptr);
  EXPECT_EQ(*c.get({"a", "bc"}), 1);
  EXPECT_EQ(*c.get({"ab", "c"}), 2);
  EXPECT_EQ(c.length(), 2u);
}

// ---- the indexed cache against a literal model of the linear scans ----

// The cache as the plain algorithm reads: a deque for the recency order,
// every move-to-back and victim search a scan from the front.
struct LinearModel {
  struct E {
    std::string value;
    base::MonoInstant expires_at;
    uint64_t version;
    size_t size;
    EntryState state;
  };
  // Front is least recently used. Between calls it holds each key of entries exactly once; only
  // insert breaks this for a moment.
  std::deque<std::string> order;
  std::unordered_map<std::string, E> entries;
  // The test fills this struct by position, so the order of the fields up to ttl matters.
  size_t max_entries, max_bytes;
  std::chrono::milliseconds ttl;
  size_t current_bytes = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;

  // Stops at zero, since size_t would otherwise wrap round to a huge total.
  void sub(size_t s) { current_bytes = current_bytes > s ? current_bytes - s : 0; }
  // Also serves for a key not yet in the order: nothing is erased and the key is just appended.
  void to_back(const std::string& k) {
    order.erase(std::remove(order.begin(), order.end(), k), order.end());
    order.push_back(k);
  }
  const std::string* get(const std::string& k, base::MonoInstant now) {
    auto it = entries.find(k);
    // Only clean entries expire, and the moment of expiry itself already counts as expired. Dirty
    // and flushing entries of any age fall through to the hit below.
    if (it != entries.end() && it->second.state == EntryState::Clean &&
        now >= it->second.expires_at) {
      order.erase(std::remove(order.begin(), order.end(), k), order.end());
      // The size has to be read before the erase, which invalidates the iterator.
      sub(it->second.size);
      entries.erase(it);
      ++misses;
      return nullptr;
    }
    if (it == entries.end()) {
      ++misses;
      return nullptr;
    }
    ++hits;
    to_back(k);
    return &it->second.value;
  }
  void insert(const std::string& k, std::string v, size_t size, EntryState st, uint64_t ver,
              base::MonoInstant now) {
    auto it = entries.find(k);
    if (it != entries.end()) {
      // A replaced entry gives back its bytes but is not counted as an eviction. Its key stays in
      // order until to_back moves it at the end.
      sub(it->second.size);
      entries.erase(it);
    }
    // The count must be strictly below the limit because one entry is about to be added, while the
    // bytes may reach their limit exactly.
    while (!(entries.size() < max_entries && current_bytes + size <= max_bytes)) {
      auto victim = order.end();
      for (auto o = order.begin(); o != order.end(); ++o) {
        auto e = entries.find(*o);
        // The key being replaced can still be in order with no entry behind it; the lookup fails
        // for it and the scan moves on.
        if (e != entries.end() && e->second.state == EntryState::Clean) {
          victim = o;
          break;
        }
      }
      // Nothing clean is left, so the new entry is stored although it exceeds a limit.
      if (victim == order.end()) break;
      auto e = entries.find(*victim);
      sub(e->second.size);
      entries.erase(e);
      // Erased last, because the lookup above reads the key through this iterator.
      order.erase(victim);
      ++evictions;
    }
    current_bytes += size;
    entries[k] = E{std::move(v), now + ttl, ver, size, st};
    to_back(k);
  }
  void remove(const std::string& k) {
    order.erase(std::remove(order.begin(), order.end(), k), order.end());
    auto it = entries.find(k);
    if (it != entries.end()) {
      sub(it->second.size);
      entries.erase(it);
    }
  }
};

TEST(BoundedSessionCache, MatchesLinearScanModelOnRandomOperations) {
  // The last seeds run with no byte budget at all, as the engine's caches
  // that nothing fills have.
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    std::mt19937 rng(seed);
    FakeClock clock;
    const size_t max_entries = 8 + rng() % 8;
    const size_t max_bytes = seed <= 20 ? 16384 : 0;
    Cache c(max_entries, max_bytes, 100ms, clock.fn());
    LinearModel m{{}, {}, max_entries, max_bytes, 100ms};
    for (int step = 0; step < 3000; ++step) {
      const std::string k = key(int(rng() % 24));
      const int op = int(rng() % 10);
      if (op < 4) {
        const size_t size = (rng() % 8 == 0) ? 3000 + rng() % 15000 : rng() % 700;
        const EntryState st = rng() % 3 == 0 ? EntryState::Dirty : EntryState::Clean;
        std::string v = "v";
        v += std::to_string(step);
        if (rng() % 2) {
          c.insert(k, v, size, st, uint64_t(step));
          m.insert(k, v, size, st, uint64_t(step), clock.now);
        } else {
          // The version follows the replaced entry's, looked up by the cache.
          auto old = m.entries.find(k);
          const uint64_t ver = old == m.entries.end() ? 1 : old->second.version + 1;
          ASSERT_EQ(c.insert_next_version(k, v, size, st), ver);
          m.insert(k, v, size, st, ver, clock.now);
        }
      } else if (op < 7) {
        const std::string* a = c.get(k);
        const std::string* b = m.get(k, clock.now);
        ASSERT_EQ(a == nullptr, b == nullptr) << "seed " << seed << " step " << step;
        if (a) {
          EXPECT_EQ(*a, *b);
        }
      } else if (op == 7) {
        c.remove(k);
        m.remove(k);
      } else if (op == 8 && rng() % 2) {
        // A flush: every dirty entry becomes clean.
        for (const auto& d : c.dirty_keys()) {
          c.set_state(d, EntryState::Clean);
          m.entries[d].state = EntryState::Clean;
        }
      } else if (op == 8) {
        // A flush through handles: the dirty entries of some keys go to
        // Flushing, then each is either written (clean) or dropped.
        const int parity = int(rng() % 2);
        auto pick = [&](const std::string& key) { return int(key.back()) % 2 == parity; };
        const std::vector<std::string> dirty = c.dirty_keys_if(pick);
        std::vector<Cache::Ref> refs;
        if (rng() % 2) {
          refs = c.dirty_refs_if(pick);
          for (const auto& r : refs) c.set_state(r, EntryState::Flushing);
        } else {
          refs = c.take_dirty_if(pick, EntryState::Flushing);
        }
        std::vector<std::string> ref_keys;
        for (const auto& r : refs) ref_keys.push_back(r.key());
        ASSERT_EQ(ref_keys, dirty);
        ASSERT_TRUE(c.dirty_keys_if(pick).empty());
        for (const auto& r : refs) {
          ASSERT_EQ(r.entry().state, EntryState::Flushing);
          const std::string rk = r.key();
          if (rng() % 4 == 0) {
            c.remove(r);
            m.remove(rk);
          } else {
            c.set_state(r, EntryState::Clean);
            m.entries[rk].state = EntryState::Clean;
          }
        }
      } else {
        clock.now += std::chrono::milliseconds(rng() % 40);
      }
      ASSERT_EQ(c.length(), m.entries.size()) << "seed " << seed << " step " << step;
      ASSERT_EQ(c.current_bytes(), m.current_bytes);
      ASSERT_EQ(c.evictions(), m.evictions);
      ASSERT_EQ(c.hits(), m.hits);
      ASSERT_EQ(c.misses(), m.misses);
      ASSERT_EQ(c.keys_in_order(), std::vector<std::string>(m.order.begin(), m.order.end()))
          << "seed " << seed << " step " << step;
      for (const auto& [mk, me] : m.entries) {
        const auto* e = c.entry(mk);
        ASSERT_NE(e, nullptr) << mk;
        ASSERT_EQ(e->version, me.version) << mk;
        ASSERT_EQ(e->state, me.state) << mk;
        ASSERT_EQ(e->value, me.value) << mk;
      }
    }
  }
}

// Taking one account's dirty entries through the per-account index gives
// exactly the entries, and the order, that a walk over every dirty entry
// with an account test gives, and leaves the other accounts' entries and
// the dirty count as that walk would; under random puts, reads, removals,
// state changes and evictions over (account, peer) keys.
TEST(BoundedSessionCache, TakingOneAccountsDirtyEntriesMatchesTheFullWalk) {
  using Key = std::tuple<std::string, std::string>;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    FakeClock clock;
    // There are 4 x 30 = 120 possible keys of at most 64 bytes each, so the byte limit is never
    // reached and evictions come from the limit of 40 entries.
    BoundedSessionCache<Key, int> c(40, 1 << 20, 1000ms, clock.fn());
    auto key = [&]() {
      return Key{"acct-" + std::to_string(rng() % 4), "peer-" + std::to_string(rng() % 30)};
    };
    auto in = [](const std::string& a) {
      // The account is captured by value, so the predicate stays valid after the string passed in
      // is gone.
      return [a](const Key& k) { return std::get<0>(k) == a; };
    };
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const int op = int(rng() % 12);
      if (op < 5) {
        c.insert(key(), step, 1 + rng() % 64, rng() % 2 ? EntryState::Dirty : EntryState::Clean, 1);
      } else if (op < 7) {
        (void)c.get(key());
      } else if (op == 7) {
        c.remove(key());
      } else if (op == 8) {
        (void)c.set_state(key(), EntryState(rng() % 3));
      } else if (op == 9) {
        clock.now += std::chrono::milliseconds(rng() % 300);
      } else {
        const std::string account = "acct-" + std::to_string(rng() % 4);
        // The predicate walk gives the expected result and must run before the take, which changes
        // the very states it selects on.
        const std::vector<Key> want = c.dirty_keys_if(in(account));
        const size_t dirty_before = c.dirty_count();
        const std::vector<Key> others_before =
            c.dirty_keys_if([&](const Key& k) { return !in(account)(k); });
        // Either target state is no longer dirty, so in both cases the dirty count must fall by
        // exactly the number of entries taken.
        const EntryState to = rng() % 2 ? EntryState::Flushing : EntryState::Clean;
        std::vector<Key> got;
        for (const auto& r : c.take_dirty_group(account, to)) {
          got.push_back(r.key());
          ASSERT_EQ(r.entry().state, to);
        }
        ASSERT_EQ(got, want);
        ASSERT_TRUE(c.dirty_keys_if(in(account)).empty());
        // Comparing the order as well as the keys shows that the take left the other accounts'
        // dirty entries undisturbed.
        ASSERT_EQ(c.dirty_keys_if([&](const Key& k) { return !in(account)(k); }), others_before);
        ASSERT_EQ(c.dirty_count(), dirty_before - want.size());
        // Flushing entries go back to Dirty or Clean, as a flush ends.
        for (const auto& k : got)
          if (to == EntryState::Flushing)
            (void)c.set_state(k, rng() % 2 ? EntryState::Dirty : EntryState::Clean);
      }
      // Checks the count against a full listing after every kind of step, so an insert, removal,
      // eviction or state change that misses an update is caught at once.
      ASSERT_EQ(c.dirty_count(), c.dirty_keys().size());
    }
  }
}

// ---- the entry map ----

// A hash that sends many keys to one bucket, so chains are long.
struct CrowdedHash {
  size_t operator()(const std::string& k) const { return std::hash<std::string>{}(k) % 97; }
};

// Inserts, erases and lookups through many growths, checked against a
// standard map after every step, also while a growth is moving buckets:
// every key is found (at the node it was inserted as), no erased key is,
// and a walk visits each entry once.
template <typename Hash>
void check_against_model(uint32_t seed) {
  IncrementalHashMap<std::string, int, Hash> m;
  using Node = typename IncrementalHashMap<std::string, int, Hash>::Node;
  std::unordered_map<std::string, std::pair<Node*, int>> model;
  std::mt19937 rng(seed);
  int next = 0;
  for (int step = 0; step < 60000; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const int op = int(rng() % 10);
    if (op < 6 || model.empty()) {
      std::string k = "key-" + std::to_string(next++);
      Node* n = m.emplace_new(k, step);
      ASSERT_EQ(n->first, k);
      model[k] = {n, step};
    } else if (op < 8) {
      auto it = model.begin();
      std::advance(it, rng() % std::min<size_t>(model.size(), 16));
      m.erase(it->second.first);
      model.erase(it);
    } else {
      const std::string k = "key-" + std::to_string(rng() % (next + 1));
      Node* n = m.find(k);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(n, nullptr);
      } else {
        ASSERT_EQ(n, it->second.first);
        ASSERT_EQ(n->second, it->second.second);
      }
    }
    ASSERT_EQ(m.size(), model.size());
    if (step % 997 == 0) {
      std::set<const Node*> seen;
      m.for_each([&](const Node& n) { seen.insert(&n); });
      ASSERT_EQ(seen.size(), model.size());
      for (const auto& [k, v] : model) {
        ASSERT_EQ(seen.count(v.first), 1u) << k;
        ASSERT_EQ(m.find(k), v.first) << k;
      }
    }
  }
}

TEST(IncrementalHashMap, MatchesAStandardMapThroughGrowths) {
  for (uint32_t seed = 1; seed <= 3; ++seed) check_against_model<std::hash<std::string>>(seed);
}

TEST(IncrementalHashMap, MatchesAStandardMapWithLongChains) {
  check_against_model<CrowdedHash>(7);
}

// ---- taking a group's dirty entries at once ----

// Two caches receive the same random operations over (account, peer) keys;
// one takes an account's dirty entries eagerly (take_dirty_group to
// Flushing), the other at once (take_dirty_group_later) and claims them in
// small spells while puts, reads, state changes and evictions go on. After
// every operation both caches hold the same entries in the same states and
// versions with the same dirty count and listings; once a take is claimed,
// it yields the keys the eager take yielded, each with the version it had at
// the take (keys removed meanwhile excepted), and both settle it alike.
TEST(BoundedSessionCache, TakingAGroupAtOnceMatchesTheEagerTake) {
  using Key = std::tuple<std::string, std::string>;
  using C = BoundedSessionCache<Key, int>;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    FakeClock clock;
    auto clock_fn = [&clock] { return clock.now; };
    C later(40, 1 << 20, 1000ms, clock_fn);
    C eager(40, 1 << 20, 1000ms, clock_fn);
    auto key = [&]() {
      return Key{"acct-" + std::to_string(rng() % 3), "peer-" + std::to_string(rng() % 30)};
    };
    struct InFlight {
      std::string account;
      C::Take take;
      std::vector<std::pair<Key, uint64_t>> want;  // the eager take's keys and versions
      std::set<Key> removed;                       // removed since the take
      std::vector<std::pair<C::Ref, uint64_t>> got_later;
    };
    std::vector<InFlight> flights;
    auto all_keys = [](C& c) {
      auto k = c.keys_if([](const Key&) { return true; });
      std::sort(k.begin(), k.end());
      return k;
    };
    for (int step = 0; step < 5000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const int op = int(rng() % 14);
      // The entries of a take in flight are the flush's to settle: others
      // only put them again (as the store does), never make them Clean.
      auto in_flight = [&](const Key& k) {
        for (const auto& f : flights)
          for (const auto& w : f.want)
            if (w.first == k) return true;
        return false;
      };
      if (op < 5) {
        const Key k = key();
        const int v = step;
        const size_t size = 1 + rng() % 64;
        EntryState st = rng() % 3 ? EntryState::Dirty : EntryState::Clean;
        if (in_flight(k)) st = EntryState::Dirty;
        ASSERT_EQ(later.insert_next_version(k, v, size, st),
                  eager.insert_next_version(k, v, size, st));
      } else if (op < 7) {
        const Key k = key();
        const int* a = later.get(k);
        const int* b = eager.get(k);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) ASSERT_EQ(*a, *b);
      } else if (op == 7 && flights.empty()) {
        // Removal only with no take in flight (the store removes an
        // account's entries only after its flushes are written).
        const Key k = key();
        ASSERT_EQ(later.remove(k).has_value(), eager.remove(k).has_value());
      } else if (op == 8) {
        const Key k = key();
        if (in_flight(k)) continue;
        const EntryState st = rng() % 2 ? EntryState::Dirty : EntryState::Clean;
        ASSERT_EQ(later.set_state(k, st), eager.set_state(k, st));
      } else if (op == 9) {
        clock.now += std::chrono::milliseconds(rng() % 300);
      } else if (op == 10) {
        const std::string account = "acct-" + std::to_string(rng() % 3);
        InFlight f{account, later.take_dirty_group_later(account), {}, {}, {}};
        for (const auto& r : eager.take_dirty_group(account, EntryState::Flushing))
          f.want.emplace_back(r.key(), r.entry().version);
        ASSERT_EQ(bool(f.take), !f.want.empty());
        ASSERT_EQ(f.take.unclaimed(), f.want.size());
        if (f.take) flights.push_back(std::move(f));
      } else if (!flights.empty()) {
        // A claim spell of the oldest take; once whole, both settle it.
        InFlight& f = flights.front();
        const bool whole = later.claim(f.take, 1 + rng() % 5, [&](const C::Ref& r, uint64_t v) {
          f.got_later.emplace_back(r, v);
        });
        if (whole) {
          std::vector<std::pair<Key, uint64_t>> got;
          for (const auto& [r, v] : f.got_later) got.emplace_back(r.key(), v);
          std::vector<std::pair<Key, uint64_t>> want;
          for (const auto& w : f.want)
            if (!f.removed.count(w.first)) want.push_back(w);
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
          ASSERT_EQ(got, want);
          const EntryState to = rng() % 2 ? EntryState::Clean : EntryState::Dirty;
          for (const auto& [r, v] : f.got_later)
            if (r.entry().state == EntryState::Flushing && r.entry().version == v) {
              later.set_state(r, to);
              ASSERT_TRUE(eager.set_state(r.key(), to));
            }
          flights.erase(flights.begin());
        }
      }
      // The same contents, entry by entry (entry() on `later` claims a
      // taken entry it looks at, which must not change what it shows).
      ASSERT_EQ(later.dirty_count(), eager.dirty_count());
      ASSERT_EQ(later.dirty_keys(), eager.dirty_keys());
      const auto keys = all_keys(eager);
      ASSERT_EQ(all_keys(later), keys);
      if (step % 7 == 0)
        for (const Key& k : keys) {
          const auto* a = later.entry(k);
          const auto* b = eager.entry(k);
          ASSERT_NE(a, nullptr);
          ASSERT_EQ(a->state, b->state);
          ASSERT_EQ(a->version, b->version);
          ASSERT_EQ(a->value, b->value);
        }
      ASSERT_EQ(later.current_bytes(), eager.current_bytes());
      ASSERT_EQ(later.evictions(), eager.evictions());
    }
  }
}

}  // namespace
}  // namespace session_engine

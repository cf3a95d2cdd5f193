#include "session/bounded_session_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace session_engine {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  base::MonoInstant now{};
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
  std::function<void(Cache&, FakeClock&)> run;
  std::function<void(Cache&)> check;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class CacheScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CacheScenario, Holds) {
  FakeClock clock;
  Cache c(8, 16384, 100ms, clock.fn());
  GetParam().run(c, clock);
  GetParam().check(c);
}

const Scenario kScenarios[] = {
    {"NinthCleanEvictsOldest",
     [](Cache& c, FakeClock&) {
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
       ASSERT_NE(c.get(key(0)), nullptr);
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       EXPECT_NE(c.entry(key(0)), nullptr);
       EXPECT_EQ(c.entry(key(1)), nullptr);
       EXPECT_EQ(c.evictions(), 1u);
       EXPECT_EQ(c.hits(), 1u);
     }},
    {"NineDirtyAllStay",
     [](Cache& c, FakeClock&) {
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
       EXPECT_EQ(c.length(), 1u);
       EXPECT_EQ(c.current_bytes(), 1u);
       EXPECT_EQ(c.entry("clean"), nullptr);
     }},
    {"ReadsDoNotRefreshExpiry",
     [](Cache& c, FakeClock& clock) {
       c.insert("k", "a", 1, EntryState::Clean, 1);
       clock.now += 60ms;
       ASSERT_NE(c.get("k"), nullptr);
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
       ASSERT_TRUE(c.set_state(key(0), EntryState::Clean));
       c.insert(key(8), "v", 1, EntryState::Clean, 1);
     },
     [](Cache& c) {
       // key 0 is still the least recently used, so it is the victim now.
       EXPECT_EQ(c.entry(key(0)), nullptr);
       EXPECT_NE(c.entry(key(1)), nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, CacheScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedSessionCache, TupleKeysCompareElementByElement) {
  BoundedSessionCache<std::tuple<std::string, std::string>, int> c(8, 16384, 100ms);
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
  std::deque<std::string> order;
  std::unordered_map<std::string, E> entries;
  size_t max_entries, max_bytes;
  std::chrono::milliseconds ttl;
  size_t current_bytes = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;

  void sub(size_t s) { current_bytes = current_bytes > s ? current_bytes - s : 0; }
  void to_back(const std::string& k) {
    order.erase(std::remove(order.begin(), order.end(), k), order.end());
    order.push_back(k);
  }
  const std::string* get(const std::string& k, base::MonoInstant now) {
    auto it = entries.find(k);
    if (it != entries.end() && it->second.state == EntryState::Clean &&
        now >= it->second.expires_at) {
      order.erase(std::remove(order.begin(), order.end(), k), order.end());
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
      sub(it->second.size);
      entries.erase(it);
    }
    while (!(entries.size() < max_entries && current_bytes + size <= max_bytes)) {
      auto victim = order.end();
      for (auto o = order.begin(); o != order.end(); ++o) {
        auto e = entries.find(*o);
        if (e != entries.end() && e->second.state == EntryState::Clean) {
          victim = o;
          break;
        }
      }
      if (victim == order.end()) break;
      auto e = entries.find(*victim);
      sub(e->second.size);
      entries.erase(e);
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
    BoundedSessionCache<Key, int> c(40, 1 << 20, 1000ms, clock.fn());
    auto key = [&]() {
      return Key{"acct-" + std::to_string(rng() % 4), "peer-" + std::to_string(rng() % 30)};
    };
    auto in = [](const std::string& a) {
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
        const std::vector<Key> want = c.dirty_keys_if(in(account));
        const size_t dirty_before = c.dirty_count();
        const std::vector<Key> others_before =
            c.dirty_keys_if([&](const Key& k) { return !in(account)(k); });
        const EntryState to = rng() % 2 ? EntryState::Flushing : EntryState::Clean;
        std::vector<Key> got;
        for (const auto& r : c.take_dirty_group(account, to)) {
          got.push_back(r.key());
          ASSERT_EQ(r.entry().state, to);
        }
        ASSERT_EQ(got, want);
        ASSERT_TRUE(c.dirty_keys_if(in(account)).empty());
        ASSERT_EQ(c.dirty_keys_if([&](const Key& k) { return !in(account)(k); }), others_before);
        ASSERT_EQ(c.dirty_count(), dirty_before - want.size());
        // Flushing entries go back to Dirty or Clean, as a flush ends.
        for (const auto& k : got)
          if (to == EntryState::Flushing)
            (void)c.set_state(k, rng() % 2 ? EntryState::Dirty : EntryState::Clean);
      }
      ASSERT_EQ(c.dirty_count(), c.dirty_keys().size());
    }
  }
}

}  // namespace
}  // namespace session_engine

#include "db/storage/fault_file_env.h"

#include <errno.h>

#include <algorithm>

namespace db_engine {

namespace {

// Sizes State::calls, which is indexed by the numeric value of Op, so it must grow when an Op is
// added.
constexpr size_t kOpCount = 9;

// Drops trailing separators and spells the current directory as "".
std::string normalize(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == ".") return "";
  return std::string(path);
}

// Roots exist without an entry in `dirs`, and they end the loops that climb from a path to its
// parents.
bool is_root(const std::string& dir) {
  return dir.empty() || dir == "/";
}

}  // namespace

struct FaultFileEnv::Inode {
  struct Change {
    bool is_write;
    uint64_t offset;  // write offset, or the new length of a truncate
    base::Bytes bytes;
  };
  std::string path;
  base::Bytes data;     // what readers see
  base::Bytes durable;  // what the disk holds
  // Changes since the last sync, in call order, so that a torn crash can replay them onto
  // `durable`.
  std::vector<Change> unsynced;
  // Whether the name survives a crash. Syncing the file does not set it; sync_dir on the parent
  // does.
  bool entry_durable = false;
};

struct FaultFileEnv::State {
  struct Failure {
    Op op;
    uint64_t at;  // absolute call number of `op`
    int errnum;
    bool sticky;
  };

  std::map<std::string, std::shared_ptr<Inode>> files;
  std::set<std::string> dirs;
  uint64_t calls[kOpCount] = {};
  uint64_t mutations = 0;
  uint64_t bytes_written = 0;
  // An absolute value of `mutations`, not a number of calls remaining.
  std::optional<uint64_t> crash_limit;
  bool halted = false;
  uint64_t generation = 0;
  std::vector<Failure> failures;

  // The gate every call passes: counts it and decides whether it fails.
  DbResult<void> enter(Op op, bool mutating, uint64_t generation_of_file) {
    // Counted before any check, so refused calls also advance the number that failures are matched
    // against.
    uint64_t n = ++calls[static_cast<size_t>(op)];
    // Comes before the failure list, so a halted environment or a stale handle does not use up a
    // one-shot failure.
    if (halted || generation_of_file != generation) return base::err(DbError::io(EIO));
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->op != op) continue;
      if (n == it->at || (it->sticky && n > it->at)) {
        // Copied out first, because erasing the entry invalidates the iterator.
        int e = it->errnum;
        if (!it->sticky) failures.erase(it);
        return base::err(DbError::io(e));
      }
    }
    // With 10 mutations done, crash_after(2) sets the limit to 12: two more mutating calls pass
    // and the next one halts the environment. From then on gated reads fail as well, until crash()
    // is called.
    if (mutating && crash_limit && mutations >= *crash_limit) {
      halted = true;
      return base::err(DbError::io(EIO));
    }
    // Counts calls that pass the gate, even if the operation then fails a check of its own, as
    // sync_dir does for an unknown directory.
    if (mutating) ++mutations;
    return {};
  }

  bool dir_exists(const std::string& dir) const { return is_root(dir) || dirs.count(dir) > 0; }
};

namespace {

// A gap before the offset is filled with zeros: 3 bytes written at offset 10 of a 4-byte image
// give 13 bytes, with 4 to 9 zero.
void apply_write(base::Bytes& img, uint64_t offset, base::ByteView bytes) {
  if (img.size() < offset + bytes.size()) img.resize(static_cast<size_t>(offset + bytes.size()), 0);
  std::copy(bytes.begin(), bytes.end(), img.begin() + static_cast<ptrdiff_t>(offset));
}

class FaultFile final : public File {
 public:
  using Op = FaultFileEnv::Op;
  FaultFile(std::shared_ptr<FaultFileEnv::State> st, std::shared_ptr<FaultFileEnv::Inode> ino)
      : st_(std::move(st)), ino_(std::move(ino)), gen_(st_->generation) {}

  DbResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    BASE_TRY(st_->enter(Op::Read, false, gen_));
    const base::Bytes& d = ino_->data;
    // Also keeps the subtraction below from wrapping. Near the end the read is short: 4 bytes
    // asked at offset 8 of a 10-byte file return 2.
    if (offset >= d.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), d.size() - offset);
    std::copy_n(d.begin() + static_cast<ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

  DbResult<void> write_at(uint64_t offset, base::ByteView data) override {
    BASE_TRY(st_->enter(Op::Write, true, gen_));
    apply_write(ino_->data, offset, data);
    st_->bytes_written += data.size();
    // The log owns its copy, since the caller's buffer may have changed by the time a crash
    // replays it.
    ino_->unsynced.push_back({true, offset, base::Bytes(data.begin(), data.end())});
    return {};
  }

  DbResult<uint64_t> length() override {
    BASE_TRY(st_->enter(Op::Length, false, gen_));
    return static_cast<uint64_t>(ino_->data.size());
  }

  DbResult<void> truncate(uint64_t length) override {
    BASE_TRY(st_->enter(Op::Truncate, true, gen_));
    ino_->data.resize(static_cast<size_t>(length), 0);
    ino_->unsynced.push_back({false, length, {}});
    return {};
  }

  DbResult<void> sync_data() override { return sync(Op::SyncData); }
  DbResult<void> sync_all() override { return sync(Op::SyncAll); }

 private:
  // Both kinds of sync do the same work and differ only in which counter and failures apply.
  DbResult<void> sync(Op op) {
    BASE_TRY(st_->enter(op, true, gen_));
    ino_->durable = ino_->data;
    ino_->unsynced.clear();
    return {};
  }

  std::shared_ptr<FaultFileEnv::State> st_;
  std::shared_ptr<FaultFileEnv::Inode> ino_;
  uint64_t gen_;
};

}  // namespace

FaultFileEnv::FaultFileEnv() : state_(std::make_shared<State>()) {}
FaultFileEnv::~FaultFileEnv() = default;

DbResult<OpenedFile> FaultFileEnv::open_file(const std::string& raw) {
  State& st = *state_;
  std::string path = normalize(raw);
  auto it = st.files.find(path);
  bool creating = it == st.files.end();
  // Creating a file is a mutation and counts toward the crash limit; opening an existing one is
  // not.
  BASE_TRY(st.enter(Op::Open, creating, st.generation));
  if (!creating) return OpenedFile{std::make_unique<FaultFile>(state_, it->second), false};
  if (path.empty() || st.dirs.count(path) || path == "/") return base::err(DbError::io(EISDIR));
  std::string dir = parent_dir(path);
  // Tested before dir_exists, which would report a parent that is a file as ENOENT.
  if (st.files.count(dir)) return base::err(DbError::io(ENOTDIR));
  if (!st.dir_exists(dir)) return base::err(DbError::io(ENOENT));
  auto ino = std::make_shared<Inode>();
  ino->path = path;
  st.files[path] = ino;
  return OpenedFile{std::make_unique<FaultFile>(state_, ino), true};
}

bool FaultFileEnv::exists(const std::string& raw) {
  std::string path = normalize(raw);
  return state_->files.count(path) > 0 || state_->dir_exists(path);
}

DbResult<void> FaultFileEnv::create_dirs(const std::string& raw) {
  State& st = *state_;
  std::vector<std::string> missing;
  for (std::string d = normalize(raw); !is_root(d); d = parent_dir(d)) {
    if (st.files.count(d)) {
      // The gate is still passed, so the call is counted and an injected failure takes precedence
      // over ENOTDIR.
      BASE_TRY(st.enter(Op::CreateDirs, false, st.generation));
      return base::err(DbError::io(ENOTDIR));
    }
    // The climb can stop here, because directories are added together with their missing
    // ancestors.
    if (st.dirs.count(d)) break;
    missing.push_back(d);
  }
  BASE_TRY(st.enter(Op::CreateDirs, !missing.empty(), st.generation));
  for (auto& d : missing) st.dirs.insert(d);
  return {};
}

DbResult<void> FaultFileEnv::sync_dir(const std::string& raw) {
  State& st = *state_;
  std::string dir = normalize(raw);
  BASE_TRY(st.enter(Op::SyncDir, true, st.generation));
  if (!st.dir_exists(dir)) return base::err(DbError::io(ENOENT));
  // Covers direct children only; files in subdirectories need a sync of their own parent.
  for (auto& [path, ino] : st.files)
    if (parent_dir(path) == dir) ino->entry_durable = true;
  return {};
}

uint64_t FaultFileEnv::calls(Op op) const {
  return state_->calls[static_cast<size_t>(op)];
}
uint64_t FaultFileEnv::mutations() const {
  return state_->mutations;
}
uint64_t FaultFileEnv::bytes_written() const {
  return state_->bytes_written;
}
bool FaultFileEnv::halted() const {
  return state_->halted;
}

void FaultFileEnv::crash_after(uint64_t n) {
  state_->crash_limit = state_->mutations + n;
}

// What every crash ends with: each file's content is what reached the disk,
// nothing is pending, a file whose entry never reached the disk is gone,
// and the environment works again.
void FaultFileEnv::settle_crash(const std::function<void(Inode&)>& persist) {
  State& st = *state_;
  for (auto it = st.files.begin(); it != st.files.end();) {
    Inode& ino = *it->second;
    persist(ino);
    ino.data = ino.durable;
    ino.unsynced.clear();
    if (!ino.entry_durable)
      it = st.files.erase(it);
    else
      ++it;
  }
  ++st.generation;
  st.halted = false;
  st.crash_limit.reset();
}

void FaultFileEnv::crash(Unsynced mode, size_t torn_bytes) {
  settle_crash([&](Inode& ino) {
    switch (mode) {
      case Unsynced::Drop:
        break;
      case Unsynced::Keep:
        ino.durable = ino.data;
        ino.entry_durable = true;
        break;
      case Unsynced::TearLast: {
        size_t last_write = ino.unsynced.size();
        for (size_t i = 0; i < ino.unsynced.size(); ++i)
          if (ino.unsynced[i].is_write) last_write = i;
        for (size_t i = 0; i < ino.unsynced.size(); ++i) {
          const Inode::Change& c = ino.unsynced[i];
          if (!c.is_write) {
            ino.durable.resize(static_cast<size_t>(c.offset), 0);
            continue;
          }
          base::ByteView b = c.bytes;
          if (i == last_write) b = b.first(std::min(torn_bytes, b.size()));
          apply_write(ino.durable, c.offset, b);
        }
        break;
      }
    }
  });
}

std::vector<FaultFileEnv::UnsyncedPage> FaultFileEnv::unsynced_pages() const {
  std::vector<UnsyncedPage> out;
  for (const auto& [path, ino] : state_->files) {
    std::set<uint64_t> pages;
    for (const Inode::Change& c : ino->unsynced) {
      if (!c.is_write || c.bytes.empty()) continue;
      for (uint64_t p = c.offset / kCachePage; p <= (c.offset + c.bytes.size() - 1) / kCachePage;
           ++p)
        pages.insert(p);
    }
    for (uint64_t p : pages) out.push_back({path, p});
  }
  return out;
}

void FaultFileEnv::crash_keeping(
    const std::function<bool(const std::string& path, uint64_t page)>& keep, bool grow) {
  settle_crash([&](Inode& ino) {
    // The changes in their order, each write in pieces of one cache page:
    // a kept page ends with the content readers see, a lost one keeps the
    // bytes the disk had (zeros past its end, if the length grew).
    std::map<uint64_t, bool> kept;
    auto kept_page = [&](uint64_t p) {
      auto [at, fresh] = kept.try_emplace(p, false);
      if (fresh) at->second = keep(ino.path, p);
      return at->second;
    };
    for (const Inode::Change& c : ino.unsynced) {
      if (!c.is_write) {
        ino.durable.resize(static_cast<size_t>(c.offset), 0);
        continue;
      }
      base::ByteView b = c.bytes;
      uint64_t off = c.offset;
      while (!b.empty()) {
        const size_t n = size_t(std::min<uint64_t>(b.size(), kCachePage - off % kCachePage));
        if (kept_page(off / kCachePage))
          apply_write(ino.durable, off, b.first(n));
        else if (grow && ino.durable.size() < off + n)
          ino.durable.resize(static_cast<size_t>(off + n), 0);
        off += n;
        b = b.subspan(n);
      }
    }
  });
}

std::shared_ptr<FaultFileEnv> FaultFileEnv::copy() const {
  auto out = std::make_shared<FaultFileEnv>();
  State& to = *out->state_;
  const State& from = *state_;
  for (const auto& [path, ino] : from.files) to.files[path] = std::make_shared<Inode>(*ino);
  to.dirs = from.dirs;
  std::copy(std::begin(from.calls), std::end(from.calls), std::begin(to.calls));
  to.mutations = from.mutations;
  to.bytes_written = from.bytes_written;
  return out;
}

void FaultFileEnv::fail(Op op, uint64_t nth, int errnum, bool sticky) {
  if (nth == 0) nth = 1;
  // Turns the relative count into an absolute one: after 3 writes, nth = 2 fails the fifth write,
  // and a sticky failure the later ones too.
  state_->failures.push_back({op, calls(op) + nth, errnum, sticky});
}

void FaultFileEnv::clear_failures() {
  state_->failures.clear();
}

// Bypasses the gate, so looking at a file changes no counter and works even while halted.
std::optional<base::Bytes> FaultFileEnv::contents(const std::string& path) const {
  auto it = state_->files.find(normalize(path));
  if (it == state_->files.end()) return std::nullopt;
  return it->second->data;
}

std::optional<base::Bytes> FaultFileEnv::durable_contents(const std::string& path) const {
  auto it = state_->files.find(normalize(path));
  if (it == state_->files.end() || !it->second->entry_durable) return std::nullopt;
  return it->second->durable;
}

// Plants a file as if it had long been synced, along with its parent directories, without passing
// the gate. Replacing an existing path installs a new Inode, so handles already open keep the old
// contents.
void FaultFileEnv::put_file(const std::string& raw, base::Bytes data) {
  std::string path = normalize(raw);
  for (std::string d = parent_dir(path); !is_root(d); d = parent_dir(d)) state_->dirs.insert(d);
  auto ino = std::make_shared<Inode>();
  ino->path = path;
  ino->data = data;
  ino->durable = std::move(data);
  ino->entry_durable = true;
  state_->files[path] = std::move(ino);
}

// Paths come out sorted, as the map is ordered by path.
std::vector<std::string> FaultFileEnv::files() const {
  std::vector<std::string> out;
  for (auto& [path, ino] : state_->files) out.push_back(path);
  return out;
}

}  // namespace db_engine

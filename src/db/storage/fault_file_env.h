// FaultFileEnv: an in-memory FileEnv for tests that proves durability claims.
//
// Every file keeps two images: what readers see now, and what has reached the
// "disk" (the state after its last sync_data/sync_all). A new file's directory
// entry is durable only after sync_dir of its parent. Directories themselves
// are durable as soon as they are created.
//
// A test drives it like this:
//   FaultFileEnv env;
//   env.crash_after(n);          // the (n+1)th mutating call fails, and so does
//                                // every call after it: the process has "died"
//   ... run the workload with &env; it sees EIO from the crash on ...
//   env.crash(Unsynced::Drop);   // power loss: unsynced bytes are dropped (or
//                                // kept, or the last unsynced write is torn)
//   ... reopen with &env: it now holds exactly the durable state ...
//
// A power loss may also keep some unsynced pages and lose others, in any
// order (the system writes dirty pages back when it likes): crash_keeping()
// decides for every 4096-byte page that unsynced writes touched whether it
// reached the disk, and copy() gives an environment in the same state, so
// that one crash point can be tried with many such choices.
//
// Mutating calls are: creating a file, write_at, truncate, sync_data,
// sync_all, create_dirs (when it creates something) and sync_dir. Errors can
// be injected at the nth call of any operation with fail(). Files opened
// before a crash() are dead afterwards: every call on them fails with EIO.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/storage/file_env.h"

namespace db_engine {

class FaultFileEnv final : public FileEnv {
 public:
  enum class Op { Open, Read, Write, Length, Truncate, SyncData, SyncAll, CreateDirs, SyncDir };
  // What survives of the bytes written since a file's last sync.
  enum class Unsynced {
    Drop,      // nothing: the file is its last synced image
    Keep,      // everything (only the process died, the OS flushed later)
    TearLast,  // all unsynced changes but the last write, and a prefix of it
  };

  FaultFileEnv();
  ~FaultFileEnv() override;

  DbResult<OpenedFile> open_file(const std::string& path) override;
  bool exists(const std::string& path) override;
  DbResult<void> create_dirs(const std::string& path) override;
  DbResult<void> sync_dir(const std::string& path) override;

  // Calls made of one operation (failed ones included) since construction.
  uint64_t calls(Op op) const;
  // Mutating calls that took effect since construction.
  uint64_t mutations() const;
  // Bytes handed to successful writes, over all files, since construction.
  uint64_t bytes_written() const;

  // After `n` more mutating calls take effect, the next one fails with EIO and
  // the environment halts: every call fails with EIO until crash().
  void crash_after(uint64_t n);
  // True once a crash_after limit was reached (until crash()).
  bool halted() const;
  // Power loss now: every file returns to its durable image, with `mode`
  // deciding the fate of its unsynced changes (`torn_bytes` is the length of
  // the surviving prefix of the last write for TearLast). Files whose entry
  // was never synced vanish unless mode is Keep. Clears the halt and any
  // crash_after limit; injected failures stay.
  void crash(Unsynced mode = Unsynced::Drop, size_t torn_bytes = 0);

  // Pages of the disk's page cache, the unit in which crash_keeping() keeps
  // unsynced writes.
  static constexpr uint64_t kCachePage = 4096;
  struct UnsyncedPage {
    std::string path;
    uint64_t page = 0;  // offset / kCachePage
    bool operator==(const UnsyncedPage&) const = default;
  };
  // The pages that unsynced writes touched, by file (sorted) and page.
  std::vector<UnsyncedPage> unsynced_pages() const;
  // Power loss keeping exactly the unsynced pages `keep` says yes to, at the
  // content readers see now; the others keep what the disk held before (or
  // zeros where the file grew). Truncations reach the disk in their order.
  // With `grow`, a file keeps the length its writes gave it even where the
  // pages themselves were lost (the length reached the disk, the bytes did
  // not: they read as zeros); without it, only kept pages make it longer.
  // Entries never synced vanish, as with Drop. Clears the halt as crash() does.
  void crash_keeping(const std::function<bool(const std::string& path, uint64_t page)>& keep,
                     bool grow);
  // A new environment holding the same files, directories and unsynced
  // changes, not halted (whether or not this one is), with no failures
  // injected and no crash limit; files opened on this one are not carried over.
  std::shared_ptr<FaultFileEnv> copy() const;

  // The `nth` call of `op` counted from now (1 = the next one) fails with
  // `errnum` and has no effect; with `sticky`, every later call of `op` fails too.
  void fail(Op op, uint64_t nth, int errnum, bool sticky = false);
  void clear_failures();

  // What a reader sees now / what survives a Drop crash; nullopt if absent.
  std::optional<base::Bytes> contents(const std::string& path) const;
  std::optional<base::Bytes> durable_contents(const std::string& path) const;
  // Places a file with these bytes, durable, creating its directories.
  void put_file(const std::string& path, base::Bytes data);
  // Paths of all files, sorted.
  std::vector<std::string> files() const;

  // Internal state shared with the open files.
  struct Inode;
  struct State;
  // Ends a crash: `persist` makes each file's durable content what reached
  // the disk; then every file reads that, and the environment works again.
  void settle_crash(const std::function<void(Inode&)>& persist);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace db_engine

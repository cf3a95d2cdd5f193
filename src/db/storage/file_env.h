// FileEnv: every file operation the database makes goes through this small
// interface, so that tests can swap the operating system for an in-memory
// environment that injects crashes and I/O errors (fault_file_env.h).
//
// Contract:
//  - Every call returns a DbResult; a failed operation is DbError::Io with the
//    errno of the failure. Nothing throws.
//  - A File is used by one thread at a time; its owner closes it by destroying it.
//    Two Files of the POSIX environment may be used from two threads at once
//    (a checkpoint's helper thread relies on it); the test environments make
//    no such promise.
//  - The environment must outlive every File it opened and every object
//    (WalManager, Pager) that was given it.
//  - FileEnv::posix() is the process-wide environment over the real file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "db/common/db_error.h"

namespace db_engine {

class File {
 public:
  virtual ~File() = default;

  // Reads up to buf.size() bytes at `offset`; returns how many were read
  // (fewer only at the end of the file).
  virtual DbResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes all of `data` at `offset`, growing the file if needed.
  virtual DbResult<void> write_at(uint64_t offset, base::ByteView data) = 0;
  virtual DbResult<uint64_t> length() = 0;
  // Sets the file's length (shrinking or zero-extending it).
  virtual DbResult<void> truncate(uint64_t length) = 0;
  // Forces the file's data (and the length, which data retrieval needs) to the disk.
  virtual DbResult<void> sync_data() = 0;
  // Forces the file's data and all its metadata to the disk.
  virtual DbResult<void> sync_all() = 0;
  // Asks the system to start writing [offset, offset + length) to the disk
  // without waiting for it; a later sync then has less left to wait for.
  // Only a hint: it guarantees nothing and reports nothing.
  virtual void start_writeback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }

  // Takes an exclusive lock on the file for as long as this File lives, or
  // says (false) that another File holds it: one opened in this process or in
  // another, since each open makes its own lock owner. The system drops the
  // lock when the File is destroyed or its process ends, however it ends.
  // Environments without locks (the test ones) always grant it.
  virtual DbResult<bool> try_lock() { return true; }

  // Reads exactly buf.size() bytes at `offset`; a short file is Io (EIO).
  DbResult<void> read_exact(uint64_t offset, std::span<uint8_t> buf);
  // Reads the whole file from offset 0.
  DbResult<base::Bytes> read_all();
};

struct OpenedFile {
  std::unique_ptr<File> file;
  bool created = false;  // the call created the file (its directory entry is new)
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // Opens `path` for reading and writing, creating it when missing with mode
  // 0600 (owner only: store files hold account data and sealed secrets). The
  // mode of an existing file is left alone. The parent directory must exist.
  virtual DbResult<OpenedFile> open_file(const std::string& path) = 0;
  // open_file, except that a symbolic link at `path` itself is not followed:
  // the call then fails with ELOOP and nothing is opened or created.
  // Environments without links open the file as open_file does.
  virtual DbResult<OpenedFile> open_file_no_follow(const std::string& path) {
    return open_file(path);
  }
  // `path` with symbolic links resolved, as an absolute path where the file
  // (or, for a file that does not exist yet, its directory) exists; the
  // path as it is otherwise. Environments without links return it as it is.
  virtual DbResult<std::string> real_path(const std::string& path) { return path; }
  // Whether a file or directory exists at `path`.
  virtual bool exists(const std::string& path) = 0;
  // Creates `path` and every missing ancestor (mode 0777 before the umask);
  // an existing directory is not an error.
  virtual DbResult<void> create_dirs(const std::string& path) = 0;
  // Forces the directory's entries (files created in it) to the disk.
  virtual DbResult<void> sync_dir(const std::string& path) = 0;

  static FileEnv& posix();
};

// The directory part of `path` ("" when it names a file in the current
// directory, "/" for a file in the root).
std::string parent_dir(std::string_view path);

// Opens `path` with `env` (without `follow_link`: open_file_no_follow) and,
// when the call created the file, syncs its directory so that the new entry
// survives a crash.
DbResult<OpenedFile> open_durable(FileEnv& env, const std::string& path, bool follow_link = true);

}  // namespace db_engine

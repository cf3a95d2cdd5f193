/*
 * Loads a store's page file and log into memory and takes the store's lock, returning failures as
 * text that names the path. read_store_files derives the log path, then reads the page file and
 * the log through read_file_readonly; a missing page file is an error, while a missing log leaves
 * files.log as nullopt. Reading takes no lock, so a caller that must keep other lock holders out
 * calls lock_store first and keeps the StoreLock alive while it reads.
 */
#include "velto/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/storage/wal.h"

namespace velto {

namespace {

std::string sys_error(const std::string& what, const std::string& path, int err) {
  return "cannot " + what + " " + path + ": " + std::strerror(err);
}

// Closes the descriptor on every path out of read_file_readonly.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::optional<base::Bytes>, std::string> read_file_readonly(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the
  // check below then refuses anything that is not a regular file.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) {
    // Only ENOENT counts as absence; a denied permission, for instance, falls through to the
    // error.
    if (errno == ENOENT) return std::optional<base::Bytes>{};
    return base::err(sys_error("open", path, errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return base::err(sys_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::err("cannot read " + path + ": not a regular file");
  base::Bytes data;
  data.reserve(size_t(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered a byte, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return base::err(sys_error("read", path, errno));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return std::optional<base::Bytes>(std::move(data));
}

base::Result<StoreFiles, std::string> read_store_files(const std::string& store_path) {
  StoreFiles files;
  files.db_path = store_path;
  files.log_path = db_engine::log_path_for(store_path);
  BASE_ASSIGN_OR_RETURN(std::optional<base::Bytes> db, read_file_readonly(store_path));
  if (!db) return base::err("cannot open " + store_path + ": No such file or directory");
  files.db = std::move(*db);
  BASE_ASSIGN_OR_RETURN(files.log, read_file_readonly(files.log_path));
  return files;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<StoreLock, LockFailure> lock_store(const std::string& store_path) {
  const int fd = ::open(store_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::err(LockFailure{false, sys_error("open", store_path, errno)});
  // Owning fd before the loop lets both error returns below close it; on success the move hands it
  // to the caller.
  StoreLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::err(LockFailure{true, store_path + " is in use"});
    if (errno != EINTR) return base::err(LockFailure{false, sys_error("lock", store_path, errno)});
  }
  return lock;
}

}  // namespace velto

// The product's FileEnv: POSIX calls on the real file system.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "db/storage/file_env.h"

namespace db_engine {
namespace {

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  DbResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::err(DbError::io(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  DbResult<void> write_at(uint64_t offset, base::ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::err(DbError::io(errno));
      }
      if (n == 0) return base::err(DbError::io(EIO));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  DbResult<uint64_t> length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::err(DbError::io(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  DbResult<void> truncate(uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return base::err(DbError::io(errno));
    }
    return {};
  }

  DbResult<bool> try_lock() override {
    // flock locks belong to the open file description, so a second open of
    // the same file, even in this process, does not share this one's lock.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return base::err(DbError::io(errno));
    }
    return true;
  }

  void start_writeback(uint64_t offset, uint64_t length) override {
#if defined(__linux__)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

  DbResult<void> sync_data() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return base::err(DbError::io(errno));
    }
    return {};
  }

  DbResult<void> sync_all() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return base::err(DbError::io(errno));
    }
    return {};
  }

 private:
  int fd_;
};

DbResult<void> sync_dir_fd(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::err(DbError::io(errno));
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  int saved = errno;
  ::close(fd);
  // Some file systems refuse fsync on a directory; their entries are then
  // durable by other means and there is nothing more to do.
  if (rc != 0 && saved != EINVAL && saved != EROFS) return base::err(DbError::io(saved));
  return {};
}

class PosixFileEnv final : public FileEnv {
 public:
  DbResult<OpenedFile> open_file(const std::string& path) override { return open_with(path, 0); }

  DbResult<OpenedFile> open_file_no_follow(const std::string& path) override {
    // O_CREAT | O_EXCL never follows a link either, so a link placed between
    // the two opens is refused too (EEXIST, then ELOOP on the next round).
    return open_with(path, O_NOFOLLOW);
  }

  DbResult<std::string> real_path(const std::string& path) override {
    // Followed one at a time, so that a link to a file not made yet names
    // where the file will be. Links among the directories need no resolving:
    // the log's path shares the directory part, which leads to the same place.
    std::string p = path;
    for (int hops = 0;; ++hops) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
      if (hops == 40) return base::err(DbError::io(ELOOP));
      std::string target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) return base::err(DbError::io(errno));
      target.resize(size_t(n));
      if (target.empty()) return base::err(DbError::io(ENOENT));
      if (target.front() != '/') {
        const std::string dir = parent_dir(p);
        if (!dir.empty()) target = (dir == "/" ? dir : dir + "/") + target;
      }
      p = std::move(target);
    }
  }

 private:
  static bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  static DbResult<OpenedFile> open_with(const std::string& path, int extra_flags) {
    // Open first without O_CREAT so that the caller learns whether the
    // directory entry is new (and must be synced).
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | extra_flags);
      if (fd >= 0) return OpenedFile{std::make_unique<PosixFile>(fd), false};
      if (errno == EINTR) continue;
      if (errno != ENOENT) return base::err(DbError::io(errno));
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, 0600);
      if (fd >= 0) return OpenedFile{std::make_unique<PosixFile>(fd), true};
      if (errno == EEXIST && is_link(path)) {
        // A link whose target does not exist (the first open found nothing
        // at its end, the exclusive create found the link itself).
        return base::err(DbError::io(extra_flags & O_NOFOLLOW ? ELOOP : ENOENT));
      }
      if (errno == EEXIST || errno == EINTR) continue;  // lost a race: open the other's file
      return base::err(DbError::io(errno));
    }
  }

 public:
  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  DbResult<void> create_dirs(const std::string& path) override {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return base::err(DbError::io(ENOTDIR));
    }
    std::string parent = parent_dir(path);
    if (!parent.empty() && parent != path) BASE_TRY(create_dirs(parent));
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return base::err(DbError::io(errno));
    }
    // The new directory's entry lives in its parent: make it durable too.
    return sync_dir_fd(parent.empty() ? "." : parent);
  }

  DbResult<void> sync_dir(const std::string& path) override {
    return sync_dir_fd(path.empty() ? "." : path);
  }
};

}  // namespace

FileEnv& FileEnv::posix() {
  static PosixFileEnv env;
  return env;
}

}  // namespace db_engine

#include "db/storage/file_env.h"

#include <errno.h>

namespace db_engine {

DbResult<void> File::read_exact(uint64_t offset, std::span<uint8_t> buf) {
  BASE_ASSIGN_OR_RETURN(size_t got, read_at(offset, buf));
  if (got != buf.size()) return base::err(DbError::io(EIO));
  return {};
}

DbResult<base::Bytes> File::read_all() {
  BASE_ASSIGN_OR_RETURN(uint64_t len, length());
  base::Bytes out(static_cast<size_t>(len));
  BASE_ASSIGN_OR_RETURN(size_t got, read_at(0, out));
  // The file may have shrunk between the two calls; return what is there.
  out.resize(got);
  return out;
}

std::string parent_dir(std::string_view path) {
  // Ignore trailing slashes, then cut at the last separator.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return "";
  // Collapse repeated separators before the file name ("a//b" -> "a").
  size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

DbResult<OpenedFile> open_durable(FileEnv& env, const std::string& path, bool follow_link) {
  BASE_ASSIGN_OR_RETURN(OpenedFile opened,
                        follow_link ? env.open_file(path) : env.open_file_no_follow(path));
  if (opened.created) {
    std::string dir = parent_dir(path);
    BASE_TRY(env.sync_dir(dir.empty() ? "." : dir));
  }
  return opened;
}

}  // namespace db_engine

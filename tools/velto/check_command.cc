// velto check: verifies a store's files and names the first fault.
//
// Order: the header, every whole page (id and CRC), a partial page at the
// end, the snapshot (its pages present, the catalog parses), then every log
// frame (length, CRC, record JSON) and the records' consistency. Pages of a
// complete staging area left by an interrupted checkpoint are vouched for by
// the engine's trailer check; when that staged copy is the current snapshot
// the pages it replaces are not checked (the next open overwrites them).
#include <optional>
#include <string>

#include "velto/catalog_view.h"
#include "velto/commands.h"
#include "velto/log_view.h"
#include "velto/page_file_view.h"

namespace velto {

namespace {

int fault(Output& o, const std::string& text) {
  o.out += "FAULT: " + text + "\n";
  return kExitFault;
}

// Every whole page but the header (id and CRC), then a partial page at the
// end; on success the pages' line goes to `out`.
std::optional<std::string> check_pages(const StoreFiles& files, const PageFileHeader& h,
                                       const std::optional<Staging>& staging, std::string& out) {
  uint64_t checked = 0;
  for (uint64_t pos = 1; pos < h.page_count; ++pos) {
    if (staging && pos >= staging->prior_pages) break;  // the staging area
    if (staging && staging->current) break;             // superseded by the staged copy
    if (auto f = verify_page(files.db, h, pos, pos)) return f;
    ++checked;
  }
  if (h.tail_bytes != 0)
    return "page " + std::to_string(h.page_count) + " at byte offset " +
           std::to_string(h.page_count * h.page_size) + ": a partial page of " +
           std::to_string(h.tail_bytes) + " bytes ends the file (the page size is " +
           std::to_string(h.page_size) + ")";
  std::string pages_line = "pages: header and " + std::to_string(checked) +
                           (checked == 1 ? " page of " : " pages of ") +
                           std::to_string(h.page_size) + " bytes verified (ids and checksums)";
  if (staging) {
    pages_line += "; a complete staged snapshot (" + std::to_string(staging->staged.page_count) +
                  " pages from page " + std::to_string(staging->staged.first_page) + ") is " +
                  (staging->current ? "current: the next open copies it into place"
                                    : "stale: the next open cuts it off");
  }
  out += pages_line + "\n";
  return std::nullopt;
}

// The snapshot: its pages present and, when plain, its catalog read.
std::optional<std::string> check_snapshot(const StoreFiles& files, const PageFileHeader& h,
                                          const std::optional<Staging>& staging, std::string& out) {
  auto snap = collect_snapshot(files.db, h, staging);
  if (!snap.ok()) return snap.error();
  const SnapshotBytes& s = snap.value();
  switch (s.kind) {
    case SnapshotKind::None:
      out += "snapshot: none (the store opens with an empty catalog)\n";
      break;
    case SnapshotKind::Sealed:
      if (s.length < 28)
        return "snapshot: " + std::to_string(s.length) +
               " bytes do not start with '{' and are too short for a sealed snapshot "
               "(nonce and tag take 28)";
      out += "snapshot: " + std::to_string(s.length) +
             " bytes, sealed: the catalog cannot be verified without the key\n";
      break;
    case SnapshotKind::Plain: {
      auto cat = read_catalog(s, h);
      if (!cat.ok()) return cat.error();
      out += "snapshot: " + std::to_string(s.length) + " bytes, a catalog of " +
             std::to_string(cat.value().tables.size()) + " tables and " +
             std::to_string(cat.value().indexes.size()) + " indexes\n";
      break;
    }
  }
  return std::nullopt;
}

// Every log frame, then the records' consistency.
std::optional<std::string> check_log(const StoreFiles& files, const LogScan& log,
                                     std::string& out) {
  if (!files.log) {
    out += "log: absent (the next open creates an empty one)\n";
    return std::nullopt;
  }
  if (log.fault) return log.fault;
  if (auto f = record_fault(log.frames)) return f;
  out += "log: " + std::to_string(log.frames.size()) +
         (log.frames.size() == 1 ? " frame in " : " frames in ") + std::to_string(log.good_end) +
         " bytes verified (lengths, checksums, records)" + end_mark_note(log) + "\n";
  return std::nullopt;
}

}  // namespace

int run_check(const StoreFiles& files, Output& o) {
  auto header = read_header(files.db);
  if (!header.ok()) return fault(o, header.error());
  const PageFileHeader& h = header.value();
  if (h.file_len < h.page_size)
    return fault(o, "page 0 (header): the file is " + std::to_string(h.file_len) +
                        " bytes long, shorter than one page of " + std::to_string(h.page_size) +
                        " bytes");

  LogScan log;
  if (files.log) log = scan_log(*files.log, staged_trailer_lsn(files.db, h));
  std::vector<db_engine::WalRecord> records;
  for (const auto& f : log.frames) records.push_back(f.record);

  auto staging_r = find_staging(files.db, h, records);
  if (!staging_r.ok()) return fault(o, staging_r.error());
  const std::optional<Staging>& staging = staging_r.value();

  if (auto f = check_pages(files, h, staging, o.out)) return fault(o, *f);
  if (auto f = check_snapshot(files, h, staging, o.out)) return fault(o, *f);
  if (auto f = check_log(files, log, o.out)) return fault(o, *f);
  o.out += "store is sound\n";
  return kExitOk;
}

}  // namespace velto

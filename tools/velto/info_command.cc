// velto info: a summary of a store's two files.
#include <algorithm>

#include "velto/catalog_view.h"
#include "velto/commands.h"
#include "velto/log_summary.h"
#include "velto/log_view.h"
#include "velto/page_file_view.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

// Writes one "label value" line. The label is padded to 14 columns, and to one more than its own
// length when that is larger, so even a long label keeps a space before the value: "log" gets 11
// spaces and a 14-character label gets one.
void line(std::string& out, std::string_view label, const std::string& value) {
  std::string l(label);
  l.resize(std::max<size_t>(l.size() + 1, 14), ' ');
  out += l + value + "\n";
}

// Only 1 takes the singular, so zero reads "0 rows".
std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Tables come first, then indexes, then the transaction counters. Each list is walked twice, once
// to find the widest name and once to print. Names are measured after escaping and in display
// columns, the same way they are padded, so the subtraction in the padding cannot go below zero.
void list_catalog(std::string& out, const CatalogSummary& c) {
  size_t w = 0;
  for (const auto& t : c.tables) w = std::max(w, display_width(printable(t.name)));
  line(out, "tables", std::to_string(c.tables.size()) + " (live rows)");
  for (const auto& t : c.tables) {
    std::string name = printable(t.name);
    name.append(w - display_width(name), ' ');
    std::string l = "  " + name + "  " + plural(t.live_rows, "row", "rows");
    // The stored versions are mentioned only when they differ from the live rows: 3 live rows in 5
    // versions read "3 rows (5 versions stored)", while equal counts leave the note out.
    if (t.versions != t.live_rows)
      l += " (" + plural(t.versions, "version", "versions") + " stored)";
    out += l + "\n";
  }
  // Start the width again, so that a long table name does not widen the index column.
  w = 0;
  for (const auto& ix : c.indexes) w = std::max(w, display_width(printable(ix.name)));
  line(out, "indexes", std::to_string(c.indexes.size()));
  for (const auto& ix : c.indexes) {
    std::string name = printable(ix.name);
    name.append(w - display_width(name), ' ');
    std::string cols;
    for (size_t i = 0; i < ix.columns.size(); ++i)
      cols += (i ? ", " : "") + printable(ix.columns[i]);
    out += "  " + name + "  on " + printable(ix.table) + " (" + cols + ")" +
           (ix.unique ? " unique" : "") + "\n";
  }
  line(out, "transactions",
       "next id " + std::to_string(c.next_txn_id) + ", last committed " +
           std::to_string(c.max_committed));
}

// The staging area's line, if the page file holds one.
void print_staging(std::string& out, const std::optional<Staging>& staging) {
  // Without a staging area the summary has no such line at all, rather than a "none".
  if (!staging) return;
  const Staging& s = *staging;
  line(out, "staging",
       std::string("a snapshot staged by an interrupted checkpoint at page ") +
           std::to_string(s.staged.first_page) + " is " +
           (s.current ? "current (the next open copies it into place)"
                      : "stale (the next open cuts it off)"));
}

// The snapshot's lines, and for a plain one the catalog; kExitFault when
// the snapshot or its catalog does not read.
int print_snapshot(Output& o, const base::Result<SnapshotBytes, std::string>& snap,
                   const PageFileHeader& h) {
  // The summary still gets a snapshot line; the reason goes to the error text only.
  if (!snap.ok()) {
    line(o.out, "snapshot", "unreadable");
    o.err += "velto info: " + snap.error() + "\n";
    return kExitFault;
  }
  const SnapshotBytes& s = snap.value();
  // An empty snapshot holds no catalog to parse, so this returns before read_catalog() and counts
  // as success.
  if (s.kind == SnapshotKind::None) {
    line(o.out, "snapshot", "none (0 bytes)");
    line(o.out, "sealed", "no");
    return kExitOk;
  }
  line(o.out, "snapshot",
       std::to_string(s.length) + " bytes in " + plural(s.pages, "page", "pages"));
  // A sealed snapshot is a normal state and not a fault: its size is known, but its bytes are not
  // JSON that read_catalog() could list.
  if (s.kind == SnapshotKind::Sealed) {
    line(o.out, "sealed", "yes (tables and indexes cannot be listed without the key)");
    return kExitOk;
  }
  line(o.out, "sealed", "no (plain JSON)");
  // The size and "sealed" lines are already written by now, so a catalog that does not read costs
  // only the lists.
  auto cat = read_catalog(s, h);
  if (!cat.ok()) {
    o.err += "velto info: " + cat.error() + "\n";
    return kExitFault;
  }
  list_catalog(o.out, cat.value());
  return kExitOk;
}

// The log's lines; kExitFault when the log has a fault.
int print_log(const StoreFiles& files, const LogScan& log, Output& o) {
  // A store without a log is not a fault. Below this test files.log can be dereferenced.
  if (!files.log) {
    line(o.out, "log", printable(files.log_path) + " (absent)");
    return kExitOk;
  }
  line(o.out, "log",
       printable(files.log_path) + " (" + std::to_string(files.log->size()) + " bytes)");
  // The frames end where the scan stopped, so for a faulty log these counts cover its readable
  // front part.
  const LogSummary ls = summarize_log(log.frames);
  line(o.out, "log records",
       std::to_string(log.frames.size()) + ": Begin " + std::to_string(ls.begin) + ", Sql " +
           std::to_string(ls.sql) + ", Commit " + std::to_string(ls.commit) + ", Rollback " +
           std::to_string(ls.rollback) + ", Checkpoint " + std::to_string(ls.checkpoint));
  if (log.end_mark)
    line(o.out, "log end",
         "at byte " + std::to_string(log.good_end) + "; " + std::to_string(log.old_bytes) +
             " bytes of earlier records follow, which the engine does not read");
  line(o.out, "to replay",
       plural(ls.replay_txns, "committed transaction", "committed transactions") + " (" +
           plural(ls.replay_statements, "statement", "statements") + ") after the snapshot");
  // The fault is reported last, after the counts, so a log with a fault still gets its full set of
  // lines.
  if (!log.fault) return kExitOk;
  o.err += "velto info: " + *log.fault + "\n";
  return kExitFault;
}

}  // namespace

// Prints the page file, staging, snapshot and log in that order. The header is read first because
// every later step needs the page size, and the log is scanned before the staging area is judged,
// because its records decide whether a staged snapshot is current. A bad header or an unreadable
// staging area ends the command early.
int run_info(const StoreFiles& files, Output& o) {
  auto header = read_header(files.db);
  // Written before the header is checked, so the path and size appear even for a file that is no
  // page file.
  line(o.out, "page file",
       printable(files.db_path) + " (" + std::to_string(files.db.size()) + " bytes)");
  if (!header.ok()) {
    o.err += "velto info: " + header.error() + "\n";
    return kExitFault;
  }
  const PageFileHeader& h = header.value();
  line(o.out, "page size", std::to_string(h.page_size));
  line(o.out, "page count", std::to_string(h.page_count));

  LogScan log;
  // The scan needs the staged trailer's lsn as its floor, so that is taken from the page file
  // first. Without a log, the default LogScan stands for one with no frames and no fault.
  if (files.log) log = scan_log(*files.log, staged_trailer_lsn(files.db, h));
  // find_staging() takes bare records. They are copied, since print_log() still needs the frames.
  std::vector<db_engine::WalRecord> records;
  for (const auto& f : log.frames) records.push_back(f.record);

  auto staging = find_staging(files.db, h, records);
  if (!staging.ok()) {
    o.err += "velto info: " + staging.error() + "\n";
    return kExitFault;
  }
  print_staging(o.out, staging.value());
  // Both parts run before an exit code is chosen, so a damaged snapshot does not hide the state of
  // the log.
  const int snapshot_rc = print_snapshot(o, collect_snapshot(files.db, h, staging.value()), h);
  const int log_rc = print_log(files, log, o);
  // When both have failed, the snapshot's code wins.
  return snapshot_rc != kExitOk ? snapshot_rc : log_rc;
}

}  // namespace velto

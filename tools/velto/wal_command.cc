// velto wal: lists the log's records, one line each; a Sql record's
// parameters follow on a line of their own.
#include <algorithm>

#include "velto/commands.h"
#include "velto/log_view.h"
#include "velto/page_file_view.h"
#include "velto/text_escape.h"

namespace velto {

// Scans the log once, then walks the frames twice: first to size the LSN and TXN columns, then to
// print the rows. The table and a closing summary go to o.out; a scan fault goes to o.err and
// turns the result into kExitFault. An absent log is reported but still counts as success.
int run_wal(const StoreFiles& files, Output& o) {
  if (!files.log) {
    o.out += "no log file at " + printable(files.log_path) + "\n";
    return kExitOk;
  }
  // An unreadable header doesn't stop the listing; the scan then gets 0 as its trailer LSN.
  auto header = read_header(files.db);
  const LogScan log =
      scan_log(*files.log, header.ok() ? staged_trailer_lsn(files.db, header.value()) : 0);

  // Three is the width of the headings LSN and TXN, so short numbers still line up under them.
  size_t lsn_w = 3, txn_w = 3;
  for (const auto& f : log.frames) {
    lsn_w = std::max(lsn_w, std::to_string(f.record.lsn).size());
    if (auto t = record_txn(f.record)) txn_w = std::max(txn_w, std::to_string(*t).size());
  }
  const size_t kind_w = 10;  // "Checkpoint"
  const auto cell = [](std::string s, size_t w, bool right) {
    // Sizes are unsigned, so without the test text wider than w would wrap to a huge fill.
    std::string fill(w > s.size() ? w - s.size() : 0, ' ');
    return right ? fill + s : s + fill;
  };
  const auto finish = [&](std::string l) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    o.out += l + "\n";
  };
  finish(cell("LSN", lsn_w, true) + "  " + cell("KIND", kind_w, false) + "  " +
         cell("TXN", txn_w, true) + "  SQL");
  for (const auto& f : log.frames) {
    auto txn = record_txn(f.record);
    std::string l = cell(std::to_string(f.record.lsn), lsn_w, true) + "  " +
                    cell(std::string(record_kind(f.record)), kind_w, false) + "  " +
                    cell(txn ? std::to_string(*txn) : "-", txn_w, true);
    if (auto* s = std::get_if<db_engine::WalPayload::Sql>(&f.record.payload.v)) {
      finish(l + "  " + printable(s->sql));
      // The 6 covers three two-space gaps, putting params under the SQL column: widths 3, 10 and 3
      // indent by 22.
      finish(std::string(lsn_w + kind_w + txn_w + 6, ' ') + "params " + printable(s->params_json));
    } else {
      finish(l);
    }
  }
  o.out += '(';
  o.out += std::to_string(log.frames.size());
  o.out += log.frames.size() == 1 ? " record, " : " records, ";
  o.out += std::to_string(log.end_mark ? log.good_end : files.log->size());
  o.out += " bytes";
  o.out += end_mark_note(log);
  o.out += ")\n";
  if (log.fault) {
    o.err += "velto wal: the log stops here: " + *log.fault + "\n";
    return kExitFault;
  }
  return kExitOk;
}

}  // namespace velto

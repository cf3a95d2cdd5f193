/*
 * Renders a query result as an aligned text table or as a JSON array with one object per row. Both
 * walk the rows in order and turn each value into output by its kind, through cell_text() for the
 * table and write_cell() for JSON. The table needs every cell's text before it can print, since
 * the column widths depend on all rows, while the JSON is written as it goes. Text is escaped
 * where it could upset the output.
 */
#include "velto/result_printer.h"

#include <algorithm>
#include <map>

#include "base/hex.h"
#include "base/json_writer.h"
#include "db/sql/value_json.h"
#include "db/storage/utf8.h"
#include "velto/text_escape.h"

namespace velto {

using db_engine::Value;
using db_engine::ValueKind;

namespace {

// Gives the table form of a value. The integer kinds and Timestamp share one path, so a timestamp
// shows as its plain number. Text, dates and JSON go through printable(), as their content could
// otherwise disturb the layout.
std::string cell_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return "NULL";
    case ValueKind::Boolean:
      return v.as_bool() ? "true" : "false";
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      return std::to_string(*v.integer_value());
    case ValueKind::Real: {
      std::string s;
      db_engine::append_debug_float(s, v.as_real());
      return s;
    }
    case ValueKind::Double: {
      std::string s;
      db_engine::append_debug_double(s, v.as_double());
      return s;
    }
    case ValueKind::Text:
      return printable(v.as_text());
    case ValueKind::Date:
      return printable(v.as_date());
    case ValueKind::Blob:
      return "x'" + base::encode_hex(v.as_blob()) + "'";
    case ValueKind::Json:
      return printable(db_engine::json_doc_to_string(v.as_json()));
  }
  return "";
}

// Timestamps are printed as numbers, so they are lined up on the right like the numeric kinds.
bool right_aligned(const Value& v) {
  return v.is_numeric_kind() || v.kind() == ValueKind::Timestamp;
}

void pad(std::string& line, size_t n) {
  line.append(n, ' ');
}

// Text that may not be UTF-8 goes out escaped, so the JSON stays valid.
void write_text(base::JsonWriter& w, const std::string& s) {
  if (db_engine::is_valid_utf8(s)) {
    w.write_string(s);
  } else {
    w.write_string(printable(s));
  }
}

// Gives the JSON form of a value, which differs from the table's: null and booleans are JSON's
// own, and a blob is base64 where the table shows hex.
void write_cell(base::JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      w.write_null();
      return;
    case ValueKind::Boolean:
      w.write_bool(v.as_bool());
      return;
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      w.write_i64(*v.integer_value());
      return;
    case ValueKind::Real:
      // If the writer refuses the number, the table's text for it goes out as a string, so the key
      // already written still gets a value. Double does the same.
      if (!w.write_float(v.as_real()).ok()) w.write_string(cell_text(v));
      return;
    case ValueKind::Double:
      if (!w.write_double(v.as_double()).ok()) w.write_string(cell_text(v));
      return;
    case ValueKind::Text:
      write_text(w, v.as_text());
      return;
    case ValueKind::Date:
      write_text(w, v.as_date());
      return;
    case ValueKind::Blob:
      w.write_b64(v.as_blob());
      return;
    case ValueKind::Json:
      // Written raw, so the document is nested in the row as JSON and not quoted as a string.
      w.write_raw(db_engine::json_doc_to_string(v.as_json()));
      return;
  }
}

}  // namespace

// The first pass builds all cell texts and the widths, the second prints them. Widths are counted
// in display columns and not in bytes, so names and text with multi-byte characters still line up.
std::string format_table(const db_engine::QueryResult& r) {
  const size_t ncol = r.columns.size();
  std::vector<std::string> header(ncol);
  std::vector<size_t> width(ncol);
  for (size_t c = 0; c < ncol; ++c) {
    header[c] = printable(r.columns[c]);
    width[c] = display_width(header[c]);
  }
  std::vector<std::vector<std::string>> cells(r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    // Stops at the shorter of the two: a short row leaves its last columns out, and values beyond
    // the column list are dropped.
    for (size_t c = 0; c < ncol && c < r.rows[i].size(); ++c) {
      cells[i].push_back(cell_text(r.rows[i][c]));
      width[c] = std::max(width[c], display_width(cells[i].back()));
    }
  }
  std::string out;
  // Removes the padding at the end of a line, so a narrow last cell leaves no trailing spaces.
  const auto finish_line = [&](std::string& line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  std::string line;
  for (size_t c = 0; c < ncol; ++c) {
    if (c > 0) line += " | ";
    line += header[c];
    pad(line, width[c] - display_width(header[c]));
  }
  finish_line(line);
  line.clear();
  for (size_t c = 0; c < ncol; ++c) {
    // As wide as the " | " of the other lines, so the crosses stand under the bars.
    if (c > 0) line += "-+-";
    line.append(width[c], '-');
  }
  finish_line(line);
  for (size_t i = 0; i < cells.size(); ++i) {
    line.clear();
    for (size_t c = 0; c < cells[i].size(); ++c) {
      if (c > 0) line += " | ";
      // Cannot go below zero, since width[c] is the largest display width found in this column.
      const size_t fill = width[c] - display_width(cells[i][c]);
      if (right_aligned(r.rows[i][c])) {
        pad(line, fill);
        line += cells[i][c];
      } else {
        line += cells[i][c];
        pad(line, fill);
      }
    }
    finish_line(line);
  }
  out += '(';
  out += std::to_string(r.rows.size());
  out += r.rows.size() == 1 ? " row)\n" : " rows)\n";
  return out;
}

// Column labels may repeat, but an object's members should not, so the names are settled once
// before the rows are written.
std::string format_json_rows(const db_engine::QueryResult& r) {
  // Member names: the labels, repeated ones made distinct.
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const auto& col : r.columns) {
    std::string name = col;
    // The first use of a label keeps it, and later ones get the first free number from their count
    // on. Labels a, a, a become a, a_2, a_3; for a, a_2, a the third finds a_2 taken and becomes
    // a_3.
    if (int n = ++seen[col]; n > 1) {
      do {
        name = col + "_" + std::to_string(n++);
      } while (seen.count(name));
      // Records the made-up name too, so a later column that really has this label is renamed in
      // turn: a, a, a_2 ends as a, a_2, a_2_2.
      seen[name] = 1;
    }
    names.push_back(db_engine::is_valid_utf8(name) ? name : printable(name));
  }
  std::string out;
  base::JsonWriter w(out);
  w.begin_array();
  for (const auto& row : r.rows) {
    w.begin_object();
    // A row shorter than the column list gives an object without the missing members, not one with
    // nulls.
    for (size_t c = 0; c < names.size() && c < row.size(); ++c) {
      w.key(names[c]);
      write_cell(w, row[c]);
    }
    w.end_object();
  }
  w.end_array();
  out += '\n';
  return out;
}

}  // namespace velto

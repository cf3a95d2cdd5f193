// SnapshotMemo: where each row version sits in the snapshot text the last
// checkpoint wrote, so that the next checkpoint can copy the text of the
// versions that have not changed instead of writing it again, and can leave
// the pages that hold only such text untouched.
//
// A version is the same as the one written when its table is the same
// incarnation with the same schema text (name, columns, constraints, primary
// key), and it has the same row_id, created_txn and deleted_txn: a version's
// values never change while it exists (an update appends a new version, and
// ALTER TABLE, which rewrites values, also changes the schema text).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace db_engine {

struct RowSpan {
  uint64_t row_id = 0;
  uint64_t created_txn = 0;
  uint64_t deleted_txn = 0;  // meaningful when `deleted`
  bool deleted = false;
  uint64_t begin = 0;  // byte range of the row object in the snapshot text
  uint64_t end = 0;
};

struct TableSpan {
  uint64_t incarnation = 0;
  std::string schema_text;    // the table object's members before "next_row_id"
  std::vector<RowSpan> rows;  // in the table's row order
};

struct SnapshotMemo {
  uint64_t length = 0;  // bytes of snapshot text
  std::map<std::string, TableSpan, std::less<>> tables;
};

// One piece of a snapshot text: new text, or a byte range of the text the
// memo describes (which is on disk in pages 1.. of the page file).
struct SnapshotPiece {
  bool from_old = false;
  uint64_t old_begin = 0;
  uint64_t old_end = 0;
  std::string text;
  uint64_t size() const { return from_old ? old_end - old_begin : text.size(); }
};

// A snapshot text as a sequence of pieces, and the memo that describes it.
struct SnapshotText {
  std::vector<SnapshotPiece> pieces;
  uint64_t length = 0;
  std::shared_ptr<SnapshotMemo> memo;
};

// Buffers a checkpoint needs, kept between checkpoints so that their memory
// is not requested from the system (and faulted in) again each time.
struct CheckpointScratch {
  std::vector<std::string> texts;  // empty strings with capacity, for new text
  std::vector<uint8_t> fresh, staged, old_pages;
  // Texts kept at most: beyond this the memory goes back.
  static constexpr size_t kMaxTexts = 8;
};

}  // namespace db_engine

// Checkpoint and the staged snapshot switch (see checkpoint.h for the
// technique and why it is crash-safe).
#include "db/engine/checkpoint.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/crc32.h"
#include "base/json_writer.h"
#include "db/engine/catalog_snapshot.h"
#include "db/engine/database.h"
#include "db/engine/staging.h"
#include "db/storage/encryption.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"

namespace db_engine {

using page_layout::kPageHeader;
using staging::ceil_div;
using staging::page_image_ok;
using staging::pages_for;
using staging::promote;
using staging::refresh_pager;
using staging::settle;
using staging::trailer_block;

namespace {

DbError too_large(uint64_t max_len) {
  return DbError::corruption("Catalog snapshot too large: it exceeds " + std::to_string(max_len) +
                             " bytes, the most the page file can describe");
}

}  // namespace

namespace {

// Pages 1..n_old of the page file as they stand before the checkpoint
// writes anything: the old snapshot, read a block at a time.
class OldPages {
 public:
  OldPages(File& f, size_t ps, uint64_t n_old, base::Bytes& buffer)
      : f_(f), ps_(ps), n_old_(n_old), buf_(buffer) {}

  // Whether page k is in the block read last.
  bool cached(uint64_t k) const { return count_ > 0 && k >= first_ && k < first_ + count_; }

  // The raw image of page k (1 <= k <= n_old), unverified.
  DbResult<base::ByteView> image(uint64_t k) {
    BASE_TRY(load(k));
    return base::ByteView(buf_).subspan((k - first_) * ps_, ps_);
  }

  // Copies bytes [a, b) of the old snapshot text into dst; the pages they
  // come from must carry their id and a matching CRC.
  DbResult<void> copy_text(uint64_t a, uint64_t b, uint8_t* dst) {
    const uint64_t payload = ps_ - kPageHeader;
    while (a < b) {
      const uint64_t k = 1 + a / payload;
      if (k > n_old_)
        return base::err(
            DbError::corruption("Snapshot text past the end of the old snapshot pages"));
      BASE_TRY(load(k));
      if (!verified(k))
        return base::err(DbError::corruption("Page " + std::to_string(k) +
                                             " of the old snapshot does not verify"));
      const uint64_t off = a % payload;
      const uint64_t n = std::min<uint64_t>(b - a, payload - off);
      std::memcpy(dst, buf_.data() + (k - first_) * ps_ + kPageHeader + off, n);
      dst += n;
      a += n;
    }
    return {};
  }

 private:
  // Reads a block starting at page k. A checkpoint that reuses most of the
  // old text only touches a few scattered pages (page 1, the page where the
  // changes begin), so a read right after the last block doubles the block
  // (up to pages_per_block) and any other read starts again from one page.
  DbResult<void> load(uint64_t k) {
    if (cached(k)) return {};
    window_ = (count_ > 0 && k == first_ + count_)
                  ? std::min<uint64_t>(window_ * 2, pages_per_block(ps_))
                  : 1;
    const uint64_t n = std::min<uint64_t>(window_, n_old_ - k + 1);
    buf_.resize(n * ps_);
    count_ = 0;
    BASE_TRY(f_.read_exact(k * ps_, buf_));
    first_ = k;
    count_ = n;
    ok_.assign(n, kUnchecked);
    return {};
  }

  // Whether cached page k carries its id and a matching CRC (checked once).
  bool verified(uint64_t k) {
    uint8_t& state = ok_[k - first_];
    if (state == kUnchecked)
      state =
          page_image_ok(base::ByteView(buf_).subspan((k - first_) * ps_, ps_), k) ? kGood : kBad;
    return state == kGood;
  }

  static constexpr uint8_t kUnchecked = 0, kGood = 1, kBad = 2;
  File& f_;
  size_t ps_;
  uint64_t n_old_;
  base::Bytes& buf_;
  uint64_t first_ = 0, count_ = 0, window_ = 1;
  std::vector<uint8_t> ok_;
};

// Reads the new snapshot text, described as pieces, at increasing offsets.
class PieceReader {
 public:
  PieceReader(const SnapshotText& text, OldPages& old) : text_(text), old_(old) {
    starts_.reserve(text.pieces.size());
    uint64_t at = 0;
    for (const auto& p : text.pieces) {
      starts_.push_back(at);
      at += p.size();
    }
  }

  // Whether [s, e) is old text at the same offsets (so the bytes are those
  // pages 1.. already hold there). Offsets must not decrease between calls.
  bool identity(uint64_t s, uint64_t e) {
    seek(s);
    if (i_ >= text_.pieces.size()) return false;
    const SnapshotPiece& p = text_.pieces[i_];
    return p.from_old && p.old_begin + (s - starts_[i_]) == s && e <= starts_[i_] + p.size();
  }

  // Copies new text [s, e) into dst.
  DbResult<void> copy(uint64_t s, uint64_t e, uint8_t* dst) {
    seek(s);
    for (size_t i = i_; s < e && i < text_.pieces.size(); ++i) {
      const SnapshotPiece& p = text_.pieces[i];
      const uint64_t off = s - starts_[i];
      const uint64_t n = std::min<uint64_t>(e - s, p.size() - off);
      if (p.from_old)
        BASE_TRY(old_.copy_text(p.old_begin + off, p.old_begin + off + n, dst));
      else
        std::memcpy(dst, p.text.data() + off, n);
      dst += n;
      s += n;
    }
    return {};
  }

 private:
  void seek(uint64_t s) {
    while (i_ < text_.pieces.size() && starts_[i_] + text_.pieces[i_].size() <= s) ++i_;
  }

  const SnapshotText& text_;
  OldPages& old_;
  std::vector<uint64_t> starts_;
  size_t i_ = 0;
};

// Writes runs of consecutive page images with one call per run. The images
// of the run being built stay in the buffer after flush(); kept() shows all
// images added since construction while they still fit in one run.
class RunWriter {
 public:
  RunWriter(File& f, size_t ps, base::Bytes& buffer) : f_(f), ps_(ps), buf_(buffer) {
    buf_.clear();
    buf_.reserve(kRunBytes + ps);
  }
  DbResult<void> add(uint64_t id, base::ByteView img) {
    BASE_ASSIGN_OR_RETURN(uint8_t * slot, next_slot(id));
    std::memcpy(slot, img.data(), ps_);
    return {};
  }
  // Room for the image of page `id` at the end of the run (writing out the
  // run first when `id` does not continue it or it is full); its bytes are
  // the caller's to fill.
  DbResult<uint8_t*> next_slot(uint64_t id) {
    if (!buf_.empty() && (id != next_ || buf_.size() >= kRunBytes)) {
      BASE_TRY(flush());
      buf_.clear();
      flushed_ = 0;
      dropped_ = true;
    }
    if (buf_.empty()) first_ = id;
    buf_.resize(buf_.size() + ps_);
    next_ = id + 1;
    return buf_.data() + buf_.size() - ps_;
  }
  // Writes what the run holds that is not written yet.
  DbResult<void> flush() {
    if (flushed_ == buf_.size()) return {};
    const uint64_t at = first_ * ps_ + flushed_;
    BASE_TRY(f_.write_at(at, base::ByteView(buf_).subspan(flushed_)));
    f_.start_writeback(at, buf_.size() - flushed_);
    flushed_ = buf_.size();
    return {};
  }
  base::ByteView kept() const { return dropped_ ? base::ByteView() : base::ByteView(buf_); }

 private:
  static constexpr size_t kRunBytes = size_t(1) << 20;
  File& f_;
  size_t ps_;
  base::Bytes& buf_;
  uint64_t first_ = 0, next_ = 0;
  size_t flushed_ = 0;
  bool dropped_ = false;
};

}  // namespace

namespace {

// The snapshot the page file holds before a checkpoint: the file's length
// and n_old pages 1.. of len_old bytes of text.
struct OldSnapshot {
  uint64_t file_len = 0;
  uint64_t len_old = 0;
  uint64_t n_old = 0;
};

DbResult<OldSnapshot> read_old_snapshot(File& f, size_t ps) {
  OldSnapshot o;
  BASE_ASSIGN_OR_RETURN(o.file_len, f.length());
  if (o.file_len >= 2 * ps) {
    base::Bytes page1(ps);
    BASE_TRY(f.read_exact(ps, page1));
    if (page_image_ok(page1, 1))
      o.len_old = base::get_u32_le(page1.data() + page_layout::kSnapshotLengthAt);
    o.n_old = std::min<uint64_t>(pages_for(o.len_old, ps), o.file_len / ps - 1);
  }
  return o;
}

// Step 1, the text: the catalog written as one snapshot, reusing the old
// text where `memo` says it lies (plain), or sealed whole. `reused` says
// whether old text was taken.
DbResult<SnapshotText> snapshot_text(Database& db, const SnapshotMemo* memo, uint64_t max_len,
                                     bool& reused) {
  SnapshotText text;
  reused = false;
  if (!db.key_provider) {
    reused = memo != nullptr;
    text =
        write_catalog_snapshot_text(db.catalog, db.txn_manager, memo, &db.checkpoint_scratch.texts);
    if (text.length > max_len) return base::err(too_large(max_len));
    return text;
  }
  // The text is written into room for about the last snapshot (so that it
  // does not grow by doubling to twice its size) and sealed straight into
  // the piece the pages are built from: two copies at most.
  std::string json;
  json.reserve(size_t(db.snapshot_bytes + db.snapshot_bytes / 16));
  {
    base::JsonWriter w(json);
    write_catalog_snapshot(w, db.catalog, db.txn_manager);
  }
  uint64_t sealed_len = uint64_t(json.size()) + kSealNonceSize + kSealTagSize;
  if (sealed_len > max_len) return base::err(too_large(max_len));
  BASE_ASSIGN_OR_RETURN(EncryptionKey key, db.key_provider->get_key());
  SnapshotPiece piece;
  BASE_TRY(encrypt_bytes_into(key, base::as_bytes(json), piece.text));
  json = std::string();
  text.length = piece.text.size();
  text.pieces.push_back(std::move(piece));
  return text;
}

// A file without a page 1 gets an empty one first, so that no hole ever
// stands where page 1 is read.
DbResult<void> write_empty_page1(File& f, size_t ps, bool sync, OldSnapshot& old) {
  base::Bytes page1(ps, 0);
  base::put_u64_le(page1.data() + page_layout::kPageIdAt, 1);
  base::put_u32_le(page1.data() + page_layout::kPageCrcAt, page_payload_crc(page1));
  BASE_TRY(f.write_at(ps, page1));
  if (sync) BASE_TRY(f.sync_data());
  old.file_len = 2 * ps;
  old.len_old = 0;
  old.n_old = 1;
  return {};
}

// Builds image k of the new snapshot into `out`: zeroed header, the text of
// bytes s..e, zero padding, then (page 1) the length, the id and the CRC.
DbResult<void> build_image(PieceReader& reader, size_t ps, uint64_t k, uint64_t s, uint64_t e,
                           uint64_t text_len, uint8_t* out) {
  const uint64_t payload = ps - kPageHeader;
  std::memset(out, 0, kPageHeader);
  BASE_TRY(reader.copy(s, e, out + kPageHeader));
  std::memset(out + kPageHeader + (e - s), 0, payload - (e - s));
  if (k == 1)
    base::put_u32_le(out + page_layout::kSnapshotLengthAt, static_cast<uint32_t>(text_len));
  base::put_u64_le(out + page_layout::kPageIdAt, k);
  base::put_u32_le(out + page_layout::kPageCrcAt, page_payload_crc(base::ByteView(out, ps)));
  return {};
}

// What step 1 staged: `count` images from page `first` on, and the CRC of
// their headers.
struct Staged {
  uint64_t first = 0;
  uint64_t count = 0;
  uint32_t headers_crc = 0;
};

// Step 1, the pages: the new images, page by page. Pages past the old
// snapshot are written straight away (nothing reads them until page 1 says
// so); pages that differ from the old snapshot's are added to `stage`;
// pages that hold the same bytes are left alone.
DbResult<void> write_images(Database& db, File& f, const SnapshotText& text, bool reused,
                            const OldSnapshot& o, uint64_t n, RunWriter& stage, Staged& staged) {
  const size_t ps = db.page_size;
  const uint64_t payload = ps - kPageHeader;
  CheckpointScratch& scratch = db.checkpoint_scratch;
  OldPages old(f, ps, o.n_old, scratch.old_pages);
  PieceReader reader(text, old);
  RunWriter fresh(f, ps, scratch.fresh);
  base::Bytes img(ps);
  // A page whose text was not found in place usually differs; it is
  // compared with the old page only when that costs no read, or when no
  // text was reused (the first checkpoint after open rewrites everything,
  // and most pages come out the same). A sealed snapshot differs everywhere.
  auto compare = [&](uint64_t k) { return !db.key_provider && (!reused || old.cached(k)); };
  for (uint64_t k = 1; k <= n; ++k) {
    const uint64_t s = (k - 1) * payload;
    const uint64_t e = std::min<uint64_t>(k * payload, text.length);
    // Same text at the same place, ending at the same point of the page,
    // and (page 1) the same length: the page is unchanged.
    if (k <= o.n_old && reader.identity(s, e) && std::min<uint64_t>(k * payload, o.len_old) == e &&
        (k != 1 || o.len_old == text.length))
      continue;
    // Pages past the old snapshot are built where they are written from.
    uint8_t* out = img.data();
    if (k > o.n_old) {
      BASE_ASSIGN_OR_RETURN(out, fresh.next_slot(k));
    }
    BASE_TRY(build_image(reader, ps, k, s, e, text.length, out));
    if (k > o.n_old) continue;
    if (compare(k)) {
      BASE_ASSIGN_OR_RETURN(base::ByteView was, old.image(k));
      if (std::equal(was.begin(), was.end(), img.begin())) continue;
    }
    BASE_TRY(stage.add(staged.first + staged.count, img));
    staged.headers_crc =
        base::crc32_update(staged.headers_crc, base::ByteView(img).subspan(0, kPageHeader));
    ++staged.count;
  }
  BASE_TRY(fresh.flush());
  return stage.flush();
}

// How long a log the restart of a checkpoint keeps its file's blocks for:
// for the automatic checkpoint, up to the threshold that follows the new
// snapshot (a log grows to it again before the next one), and one large
// transaction beyond; nothing when the log is cut.
uint64_t reuse_limit(const Database& db, LogRestart restart, uint64_t snapshot_len) {
  if (restart != LogRestart::Reuse) return 0;
  const uint64_t threshold = db.auto_checkpoint_log_bytes(snapshot_len);
  const uint64_t slack = WalManager::kRecycleLimit;
  return threshold > UINT64_MAX - slack ? UINT64_MAX : threshold + slack;
}

// Step 2: the log starts over with the Checkpoint record `lsn`; from here on
// the staged copy is current until it has been written into place.
DbResult<void> restart_log(Database& db, uint64_t lsn, LogRestart restart, uint64_t snapshot_len) {
  BASE_ASSIGN_OR_RETURN(uint64_t got, db.wal->restart(WalPayload{WalPayload::Checkpoint{lsn}},
                                                      reuse_limit(db, restart, snapshot_len)));
  // The staged copy holds every commit, and the log says it is current.
  db.commit_sync_owed = false;
  if (got != lsn)
    return base::err(DbError::corruption("Checkpoint record got lsn " + std::to_string(got) +
                                         ", expected " + std::to_string(lsn)));
  return {};
}

// Steps 3-4 on a helper thread; false when no thread could be had.
bool promote_in_background(Database& db, File& f, const StagedSnapshot& mine, bool sync,
                           base::ByteView kept) {
  auto task = std::make_unique<BackgroundPromote>();
  BackgroundPromote* t = task.get();
  base::Bytes& buf = db.checkpoint_scratch.old_pages;
  const size_t ps = db.page_size;
  try {
    t->thread = std::thread([t, &f, ps, mine, sync, &buf, kept] {
      auto r = promote(f, ps, mine, sync, false, buf, kept);
      if (!r.ok()) t->failure = std::move(r).error();
    });
  } catch (const std::system_error&) {
    return false;
  }
  db.pending_promote = std::move(task);
  return true;
}

// Steps 3-4: the staged images into place, then the staging area (and any
// old pages past n) cut off; on the helper thread when asked and possible.
DbResult<void> promote_staged(Database& db, File& f, const StagedSnapshot& mine, Promote where,
                              bool sync, base::ByteView kept) {
  if (db.background_promote && where == Promote::Background &&
      promote_in_background(db, f, mine, sync, kept))
    return {};
  // No thread wanted, or none to be had: the steps run here.
  auto promoted =
      promote(f, db.page_size, mine, sync, false, db.checkpoint_scratch.old_pages, kept);
  if (!promoted.ok()) {
    db.snapshot_memo.reset();
    return promoted;
  }
  return refresh_pager(db);
}

}  // namespace

DbResult<void> run_checkpoint(Database& db, LogRestart restart, uint64_t max_len, Promote where) {
  BASE_TRY(finish_background_promote(db));
  const bool sync = !db.skip_fsync;
  const size_t ps = db.page_size;
  // What the last checkpoint wrote; forgotten until this one succeeds, since
  // a failure may leave either snapshot on disk.
  std::shared_ptr<SnapshotMemo> memo = std::move(db.snapshot_memo);
  db.snapshot_memo.reset();
  // A staged copy left by a checkpoint that failed after emptying the log is
  // the only durable copy of that state: settle it before writing anything.
  BASE_ASSIGN_OR_RETURN(bool settled, settle(db));
  if (settled) memo.reset();

  File& f = db.pager->file();
  BASE_ASSIGN_OR_RETURN(OldSnapshot old, read_old_snapshot(f, ps));
  if (memo &&
      (memo->length != old.len_old || old.len_old == 0 || pages_for(old.len_old, ps) != old.n_old))
    memo.reset();

  // Step 1: the text, the pages, the staging area and its trailer; sync.
  db.prune_dead_mvcc_rows();
  bool reused = false;
  BASE_ASSIGN_OR_RETURN(SnapshotText text, snapshot_text(db, memo.get(), max_len, reused));
  memo.reset();
  if (old.file_len < 2 * ps) BASE_TRY(write_empty_page1(f, ps, sync, old));
  const uint64_t n = pages_for(text.length, ps);
  // The staging area lies past the end of the file and past page n, so
  // neither the old pages nor the new ones overlap it.
  Staged staged;
  staged.first = std::max<uint64_t>(ceil_div(old.file_len, ps), n + 1);
  RunWriter stage(f, ps, db.checkpoint_scratch.staged);
  BASE_TRY(write_images(db, f, text, reused, old, n, stage, staged));
  // The new text's strings are kept for the next checkpoint (a few of them).
  CheckpointScratch& scratch = db.checkpoint_scratch;
  for (auto& p : text.pieces)
    if (!p.from_old && scratch.texts.size() < CheckpointScratch::kMaxTexts)
      scratch.texts.push_back(std::move(p.text));
  text.pieces.clear();
  const uint64_t lsn = db.wal->next_lsn();
  BASE_TRY(f.write_at((staged.first + staged.count) * ps,
                      trailer_block(ps, text.length, lsn, staged.first, staged.count, old.file_len,
                                    n, staged.headers_crc)));
  if (sync) BASE_TRY(f.sync_data());

  BASE_TRY(restart_log(db, lsn, restart, text.length));

  StagedSnapshot mine;
  mine.snapshot_len = text.length;
  mine.lsn = lsn;
  mine.first_page = staged.first;
  mine.page_count = staged.count;
  mine.snapshot_pages = n;
  mine.prior_len = old.file_len;
  db.snapshot_memo = std::move(text.memo);
  db.snapshot_bytes = text.length;
  return promote_staged(db, f, mine, where, sync, stage.kept());
}

DbResult<void> finish_background_promote(Database& db) {
  if (!db.pending_promote) return {};
  std::unique_ptr<BackgroundPromote> task = std::move(db.pending_promote);
  task->thread.join();
  // Pages 1.. may hold part of the new snapshot: the staged copy is what
  // the next checkpoint's settling writes into place again.
  if (task->failure) db.snapshot_memo.reset();
  return refresh_pager(db);
}

DbResult<void> Database::checkpoint() {
  return run_checkpoint(*this);
}

DbResult<void> Database::maybe_auto_checkpoint() {
  if (!auto_checkpoint || current_txn || !txn_manager.active.empty() || !wal) return {};
  if (wal->size() < auto_checkpoint_log_bytes()) return {};
  return run_checkpoint(*this, LogRestart::Reuse, MAX_SNAPSHOT_BYTES, Promote::Background);
}

}  // namespace db_engine

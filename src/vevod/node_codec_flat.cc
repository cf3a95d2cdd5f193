#include "vevod/node_codec_flat.h"

#include <cstring>

#include "vevod/node_codec_flat_bytes.h"
#include "vevod/node_codec_reader.h"

namespace vevod_engine {

namespace {

using namespace flat_bytes;

// Repeated strings are looked for only in payloads this large: small ones
// rarely repeat a string, and the look-up would cost more than it saves.
constexpr size_t kDedupMinPayload = 512;
constexpr uint32_t kSeenBits = 12;
constexpr uint32_t kSeenProbes = 4;

// One root of a payload into a FlatNodes, with the checks of NodeReader in
// the same order (so the same error for the same input).
class FlatDecoder {
 public:
  FlatDecoder(base::ByteView payload, FlatNodes& out)
      : p_(payload.data()),
        end_(payload.data() + payload.size()),
        payload_size_(payload.size()),
        f_(out) {
    // Every shape number and every string unit stands for at least one
    // payload byte, so this much room suffices for the whole root (the
    // Latin-1 text gets 32 more for the word-wise copy).
    f_.shape.reserve_more(payload.size() + 8);
    sh_ = f_.shape.data();
    sn_ = f_.shape.size();
    if (f_.wide) {
      f_.utf16.reserve_more(payload.size() + 16);
    } else {
      f_.latin1.reserve_more(payload.size() + 32);
      l1_ = f_.latin1.data();
      ln_ = f_.latin1.size();
      dedup_ = payload.size() >= kDedupMinPayload;
      if (dedup_ && f_.seen.empty()) f_.seen.assign(size_t(1) << kSeenBits, FlatNodes::Seen{});
    }
  }

  CodecResult<void> root() {
    if (!node(0, nullptr)) {
      switch (fail_) {
        case kUtf8:
          return base::err(CodecError::invalid_utf8());
        case kDepth:
          return base::err(CodecError::depth_exceeded());
        case kCount:
          return base::err(CodecError::node_count_exceeded());
        default:
          return base::err(CodecError::unexpected_eof());
      }
    }
    f_.shape.set_size(sn_);
    if (!f_.wide) f_.latin1.set_size(ln_);
    return {};
  }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Internal steps report success as a bool; the failure is kept here.
  enum Fail : uint8_t { kEof, kUtf8, kDepth, kCount };
  bool failed(Fail f) {
    fail_ = f;
    return false;
  }

  [[gnu::always_inline]] bool read_len(uint32_t& n) {
    if (left() < 4) return failed(kEof);
    n = base::get_u32_le(p_);
    p_ += 4;
    if (n > MAX_PACKET_SIZE || n > left()) return failed(kEof);
    return true;
  }

  // A checked string: its bytes at `s`, length `n`; 1 when it is ASCII, 0
  // for other UTF-8, -1 on failure.
  [[gnu::always_inline]] int read_str(const uint8_t*& s, uint32_t& n) {
    if (!read_len(n)) return -1;
    s = p_;
    p_ += n;
    if (all_ascii(s, n)) return 1;
    if (is_valid_utf8(s, n)) return 0;
    fail_ = kUtf8;
    return -1;
  }

  void go_wide() {
    f_.latin1.set_size(ln_);
    f_.utf16.clear();
    f_.utf16.reserve_more(ln_ + payload_size_ + 16);
    char16_t* u = f_.utf16.data();
    for (size_t i = 0; i < ln_; ++i) u[i] = static_cast<unsigned char>(l1_[i]);
    f_.utf16.set_size(ln_);
    f_.latin1.clear();
    f_.wide = true;
    dedup_ = false;
  }

  // A repeat of an earlier short string gets its slot (given one now if it
  // has none); a first occurrence is entered in the table. Returns true when
  // `s` was written as a repeat.
  bool repeat(const uint8_t* s, uint32_t n) {
    uint32_t h = short_hash(s, n, kSeenBits);
    const uint32_t mask = (uint32_t(1) << kSeenBits) - 1;
    const uint32_t key = (f_.stamp << 6) | n;
    for (uint32_t i = 0; i < kSeenProbes; ++i) {
      FlatNodes::Seen& e = f_.seen[(h + i) & mask];
      if ((e.key >> 6) != f_.stamp) {
        e = FlatNodes::Seen{key, static_cast<uint32_t>(ln_), static_cast<uint32_t>(sn_)};
        return false;
      }
      if (e.key != key || !same_short(reinterpret_cast<const uint8_t*>(l1_) + e.off, s, n))
        continue;
      if (e.ref < FlatNodes::kSeenSlot) {
        if (f_.slots >= kFlatMaxSlots) return false;
        uint32_t slot = f_.slots++;
        sh_[e.ref] = kFlatSaved + (slot << 6) + n;
        e.ref = FlatNodes::kSeenSlot + slot;
      }
      sh_[sn_++] = kFlatRepeat + (e.ref - FlatNodes::kSeenSlot);
      return true;
    }
    return false;
  }

  // Strings up to `share` bytes may be written as repeats: tags and keys
  // repeat most, short values often, texts rarely.
  static constexpr uint32_t kShareNames = 32, kShareValues = 16, kShareNone = 0;

  // Returns true when `s` was written as a repeat.
  bool put_str(const uint8_t* s, uint32_t n, bool ascii, uint32_t share) {
    if (!f_.wide) {
      if (ascii) {
        if (dedup_ && n >= 2 && n <= share && repeat(s, n)) return true;
        // Short strings are copied 16 or 32 bytes at a time when the
        // payload has that many left (the text has 32 bytes of slack).
        size_t avail = static_cast<size_t>(end_ - s);
        if (n <= 16 && avail >= 16) {
          std::memcpy(l1_ + ln_, s, 16);
        } else if (n <= 32 && avail >= 32) {
          std::memcpy(l1_ + ln_, s, 32);
        } else {
          std::memcpy(l1_ + ln_, s, n);
        }
        ln_ += n;
        sh_[sn_++] = n;
        return false;
      }
      go_wide();
    }
    size_t un = f_.utf16.size();
    uint32_t units = put_utf16(f_.utf16.data() + un, s, n);
    f_.utf16.set_size(un + units);
    sh_[sn_++] = units;
    return false;
  }

  // What a sibling must repeat to be written as part of a run (see
  // kFlatRun): the tag and keys as the wire has them, the attribute count
  // and the content kind. Only nodes without children, with at most
  // kRunMaxAttrs attributes that came in strictly ascending key order,
  // qualify (`ok`).
  static constexpr uint32_t kRunMaxAttrs = 8;
  struct Template {
    bool ok = false;
    uint8_t kind = 0;
    uint16_t na = 0;
    const uint8_t* tag = nullptr;
    uint32_t tn = 0;
    bool tascii = false;
    const uint8_t* k[kRunMaxAttrs];
    uint32_t kn[kRunMaxAttrs];
    bool kascii[kRunMaxAttrs];
  };
  // A sibling that matched a template: where its values and content are.
  struct Element {
    struct Str {
      const uint8_t* s;
      uint32_t n;
      int ascii;
    } v[kRunMaxAttrs], content;
  };

  // The children of a node: each one in full, or, when it repeats the
  // structure of the sibling before it, as part of a run after that one.
  bool children(uint32_t n, unsigned depth) {
    if (n < 2) return n == 0 || node(depth, nullptr);
    Template t;
    Element e;
    for (uint32_t i = 0; i < n;) {
      if (!node(depth, &t)) return false;
      if (++i == n || !t.ok || !match(t, e)) continue;
      sh_[sn_++] = kFlatRun;
      size_t count_at = sn_++;
      sh_[sn_++] = t.kind;
      put_str(t.tag, t.tn, t.tascii, kShareNames);
      sh_[sn_++] = t.na;
      for (uint32_t j = 0; j < t.na; ++j) put_str(t.k[j], t.kn[j], t.kascii[j], kShareNames);
      uint32_t m = 0;
      Columns cols;
      do {
        emit(t, e, cols);
        ++m;
      } while (++i < n && match(t, e));
      sh_[count_at] = m;
    }
    return true;
  }

  // Whether the next sibling has the tag, keys and content kind of `t` and
  // passes every check; if so it is consumed and `e` says where its values
  // and content are, else nothing is consumed (node() then reads it again
  // and reports any failure itself). Nothing is written either way.
  bool match(const Template& t, Element& e) {
    const uint8_t* start = p_;
    if (count_ >= MAX_NODE_COUNT) return false;
    if (left() < size_t(4) + t.tn || base::get_u32_le(p_) != t.tn ||
        !same_bytes(p_ + 4, t.tag, t.tn))
      return false;
    p_ += 4 + t.tn;
    if (left() < 2 || base::get_u16_le(p_) != t.na) return back_to(start);
    p_ += 2;
    for (uint32_t j = 0; j < t.na; ++j) {
      uint32_t kn = t.kn[j];
      if (left() < size_t(4) + kn || base::get_u32_le(p_) != kn || !same_bytes(p_ + 4, t.k[j], kn))
        return back_to(start);
      p_ += 4 + kn;
      e.v[j].ascii = read_str(e.v[j].s, e.v[j].n);
      if (e.v[j].ascii < 0) return back_to(start);
    }
    if (left() < 1 || *p_ != t.kind) return back_to(start);
    ++p_;
    if (t.kind == 1) {
      e.content.ascii = read_str(e.content.s, e.content.n);
      if (e.content.ascii < 0) return back_to(start);
    } else if (t.kind == 2) {
      if (!read_len(e.content.n)) return back_to(start);
      e.content.s = p_;
      p_ += e.content.n;
    }
    ++count_;
    return true;
  }
  bool back_to(const uint8_t* start) {
    p_ = start;
    return false;
  }
  // Which attribute values of a run are still looked up in the table of
  // repeats: a column whose last kRunColumnMisses values were all new
  // (timestamps, ids) is written plainly for the rest of the run.
  static constexpr uint8_t kRunColumnMisses = 16;
  struct Columns {
    uint32_t share = ~uint32_t(0);  // bit j: column j is looked up
    uint8_t misses[kRunMaxAttrs] = {};
  };

  // A matched sibling as a run element: its values, then its content.
  void emit(const Template& t, const Element& e, Columns& cols) {
    for (uint32_t j = 0; j < t.na; ++j) {
      if (!(cols.share >> j & 1)) {
        put_plain(e.v[j].s, e.v[j].n, e.v[j].ascii);
      } else if (put_str(e.v[j].s, e.v[j].n, e.v[j].ascii, kShareValues)) {
        cols.misses[j] = 0;
      } else if (++cols.misses[j] >= kRunColumnMisses) {
        cols.share &= ~(uint32_t(1) << j);
      }
    }
    if (t.kind == 1) {
      put_plain(e.content.s, e.content.n, e.content.ascii);
    } else if (t.kind == 2) {
      put_bytes(e.content.s, e.content.n);
    }
  }
  // put_str without looking for a repeat, the Latin-1 copy of up to 32
  // bytes inlined.
  [[gnu::always_inline]] void put_plain(const uint8_t* s, uint32_t n, int ascii) {
    if (n <= 32 && ascii > 0 && !f_.wide && static_cast<size_t>(end_ - s) >= 32) {
      std::memcpy(l1_ + ln_, s, 32);
      ln_ += n;
      sh_[sn_++] = n;
      return;
    }
    put_str(s, n, ascii, kShareNone);
  }

  void put_bytes(const uint8_t* s, uint32_t n) {
    size_t at = (f_.blob.size() + 7) & ~size_t(7);
    f_.blob.reserve_more(at - f_.blob.size() + n);
    if (n) std::memcpy(f_.blob.data() + at, s, n);
    f_.blob.set_size(at + n);
    f_.has_bytes = true;
    sh_[sn_++] = static_cast<uint32_t>(at);
    sh_[sn_++] = n;
  }

  // One node in full; with `t`, also what a following run must repeat.
  bool node(unsigned depth, Template* t) {
    if (depth >= MAX_NODE_DEPTH) return failed(kDepth);
    if (++count_ > MAX_NODE_COUNT) return failed(kCount);
    const uint8_t* ts;
    uint32_t tn;
    int tascii = read_str(ts, tn);
    if (tascii < 0) return false;
    put_str(ts, tn, tascii, kShareNames);
    if (left() < 2) return failed(kEof);
    uint16_t nattrs = base::get_u16_le(p_);
    p_ += 2;
    if (t != nullptr) {
      t->ok = nattrs <= kRunMaxAttrs;
      t->tag = ts;
      t->tn = tn;
      t->tascii = tascii > 0;
      t->na = nattrs;
    }
    if (nattrs > 0) {
      if (!attrs(nattrs, t)) return false;
    } else {
      sh_[sn_++] = 0;
    }
    if (left() < 1) return failed(kEof);
    uint8_t kind = *p_++;
    if (t != nullptr) {
      t->kind = kind;
      if (kind > 2) t->ok = false;
    }
    return content(kind, depth);
  }

  // A node's content after its kind byte; children are read by children().
  [[gnu::always_inline]] bool content(uint8_t kind, unsigned depth) {
    switch (kind) {
      case 0:
        sh_[sn_++] = 0;
        return true;
      case 1: {
        const uint8_t* s;
        uint32_t n;
        int ascii = read_str(s, n);
        if (ascii < 0) return false;
        sh_[sn_++] = 1;
        put_str(s, n, ascii, kShareNone);
        return true;
      }
      case 2: {
        uint32_t n;
        if (!read_len(n)) return false;
        sh_[sn_++] = 2;
        put_bytes(p_, n);
        p_ += n;
        return true;
      }
      case 3: {
        if (left() < 4) return failed(kEof);
        uint32_t n = base::get_u32_le(p_);
        p_ += 4;
        if (n > MAX_NODE_COUNT) return failed(kCount);
        sh_[sn_++] = 3;
        sh_[sn_++] = n;
        return children(n, depth + 1);
      }
      default:
        return failed(kEof);
    }
  }

  // Byte order of two keys.
  static bool key_before(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
    uint32_t n = an < bn ? an : bn;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x = load64(a + i), y = load64(b + i);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return an < bn;
  }
  static bool key_less(const FlatNodes::AttrRef& a, const FlatNodes::AttrRef& b) {
    return key_before(a.k, a.kn, b.k, b.kn);
  }
  static bool key_equal(const FlatNodes::AttrRef& a, const FlatNodes::AttrRef& b) {
    return a.kn == b.kn && std::memcmp(a.k, b.k, a.kn) == 0;
  }

  // Attributes in strictly ascending key order (what this codec writes) are
  // written as they are read. At the first one out of order, everything
  // written for this node's attributes is taken back and they are read
  // again the general way.
  // With `t`, the keys are noted there (when there is room), or `t` is
  // marked unfit when they had to be sorted.
  bool attrs(uint16_t nattrs, Template* t) {
    const uint8_t* start = p_;
    size_t sn0 = sn_;
    size_t text0 = f_.wide ? f_.utf16.size() : ln_;
    sh_[sn_++] = nattrs;
    const uint8_t* pk = nullptr;
    uint32_t pkn = 0;
    for (uint16_t i = 0; i < nattrs; ++i) {
      const uint8_t *k, *v;
      uint32_t kn, vn;
      int ka = read_str(k, kn);
      if (ka < 0) return false;
      int va = read_str(v, vn);
      if (va < 0) return false;
      if (i > 0 && !key_before(pk, pkn, k, kn)) {
        p_ = start;
        sn_ = sn0;
        if (f_.wide)
          f_.utf16.set_size(text0);
        else
          ln_ = text0;
        // Table entries may point into what was taken back.
        if (dedup_) f_.next_stamp();
        if (t != nullptr) t->ok = false;
        return sorted_attrs(nattrs);
      }
      if (t != nullptr && i < kRunMaxAttrs) {
        t->k[i] = k;
        t->kn[i] = kn;
        t->kascii[i] = ka > 0;
      }
      put_str(k, kn, ka, kShareNames);
      put_str(v, vn, va, kShareValues);
      pk = k;
      pkn = kn;
    }
    return true;
  }

  // Reads every attribute first (all are checked before any is written),
  // then writes them in key order, the last of each key winning.
  bool sorted_attrs(uint16_t nattrs) {
    auto& items = f_.attr_scratch;
    items.clear();
    for (uint16_t i = 0; i < nattrs; ++i) {
      FlatNodes::AttrRef a;
      int ka = read_str(a.k, a.kn);
      if (ka < 0) return false;
      int va = read_str(a.v, a.vn);
      if (va < 0) return false;
      a.kascii = ka > 0;
      a.vascii = va > 0;
      items.push_back(a);
    }
    std::stable_sort(items.begin(), items.end(), key_less);
    size_t out = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size() && key_equal(items[i + 1], items[i])) continue;
      items[out++] = items[i];
    }
    items.resize(out);
    sh_[sn_++] = static_cast<uint32_t>(items.size());
    for (const auto& a : items) {
      put_str(a.k, a.kn, a.kascii, kShareNames);
      put_str(a.v, a.vn, a.vascii, kShareValues);
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  size_t payload_size_;
  FlatNodes& f_;
  uint32_t* sh_ = nullptr;
  size_t sn_ = 0;
  char* l1_ = nullptr;
  size_t ln_ = 0;
  bool dedup_ = false;
  unsigned count_ = 0;
  Fail fail_ = kEof;
};

}  // namespace

void FlatNodes::clear() {
  wide = false;
  latin1.clear();
  utf16.clear();
  shape.clear();
  blob.clear();
  has_bytes = false;
  roots = 0;
  slots = 0;
  next_stamp();
}

void FlatNodes::next_stamp() {
  if (++stamp < kStampLimit) return;
  std::fill(seen.begin(), seen.end(), Seen{});  // wrapped: forget every entry explicitly
  stamp = 1;
}

CodecResult<void> decode_node_flat(base::ByteView data, FlatNodes& out) {
  base::Bytes storage;
  BASE_ASSIGN_OR_RETURN(base::ByteView payload, node_payload(data, storage));
  if (out.stamp == 0) out.next_stamp();
  FlatDecoder dec(payload, out);
  BASE_TRY(dec.root());
  ++out.roots;
  return {};
}

}  // namespace vevod_engine

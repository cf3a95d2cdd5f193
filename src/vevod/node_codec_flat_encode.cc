// Encoding straight from the JavaScript reader's flat form, without a tree:
// one pass that checks in the order encode_node's measuring pass does
// (depth, count, tag, attribute count, attributes, content, children) and
// writes as it goes. Past the size limit it only counts, so a later depth or
// count error still wins over the size error, as it does in encode_node.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vevod/node_codec_flat.h"

namespace vevod_engine {

namespace {

// UTF-16 to UTF-8 (lone surrogates as U+FFFD) into `d`, which has room for
// 3 * n bytes (no unit takes more than 3 bytes, a pair takes 4 for 2);
// returns the end. Runs of ASCII go eight units at a time.
uint8_t* write_utf8(uint8_t* d, const char16_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (i + 8 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF)
        break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
      d += 8;
      i += 8;
    }
#endif
    while (i < n && s[i] < 0x80) *d++ = static_cast<uint8_t>(s[i++]);
    if (i >= n) break;
    uint32_t c = s[i++];
    if (c < 0x80) {
      *d++ = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
      *d++ = static_cast<uint8_t>(0xC0 | (c >> 6));
      *d++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c < 0xDC00 && i < n && s[i] >= 0xDC00 && s[i] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
      *d++ = static_cast<uint8_t>(0xF0 | (c >> 18));
      *d++ = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      *d++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      *d++ = static_cast<uint8_t>(0xE0 | (c >> 12));
      *d++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
  }
  return d;
}

// The same conversion appended to `out`.
void append_utf8(std::string& out, const char16_t* s, size_t n) {
  const size_t start = out.size();
  out.resize(start + 3 * n);
  uint8_t* d = write_utf8(reinterpret_cast<uint8_t*>(out.data()) + start, s, n);
  out.resize(static_cast<size_t>(d - reinterpret_cast<uint8_t*>(out.data())));
}

// Byte order of the length-prefixed keys at a and b.
bool key_before(const uint8_t* a, const uint8_t* b) {
  uint32_t an = base::get_u32_le(a), bn = base::get_u32_le(b);
  int c = std::memcmp(a + 4, b + 4, an < bn ? an : bn);
  return c != 0 ? c < 0 : an < bn;
}

constexpr uint64_t kLen32 = uint64_t(1) << 32;

// The child that stands for an unread list: empty tag, no attributes, Empty.
constexpr uint8_t kPlaceholderChild[7] = {0, 0, 0, 0, 0, 0, 0};

}  // namespace

bool FlatEncoder::take(uint32_t& v) {
  if (p_ >= in_.shape_len) return false;
  v = in_.shape[p_++];
  return true;
}

bool FlatEncoder::take_len(uint32_t& n) {
  return take(n) && n <= in_.text_len - o_;
}

bool FlatEncoder::take_str(std::string& out) {
  uint32_t n;
  if (!take_len(n)) return false;
  out.clear();
  append_utf8(out, in_.text + o_, n);
  o_ += n;
  return true;
}

uint8_t* FlatEncoder::room(size_t n) {
  if (w_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, w_ + n));
  return out_.data() + w_;
}

bool FlatEncoder::write_str(uint32_t n) {
  uint8_t* at = room(4 + 3 * size_t(n));
  uint8_t* end = write_utf8(at + 4, in_.text + o_, n);
  size_t len = static_cast<size_t>(end - at - 4);
  if (len >= kLen32) return false;
  base::put_u32_le(at, static_cast<uint32_t>(len));
  o_ += n;
  w_ += 4 + len;
  total_ += 4 + len;
  return true;
}

void FlatEncoder::write_raw(const void* p, size_t n) {
  std::memcpy(room(n), p, n);
  w_ += n;
  total_ += n;
}

// Puts the na attributes written from `from` in key order, the last of each
// key kept; returns how many remain.
size_t FlatEncoder::sort_written_attrs(size_t from, uint32_t na) {
  sort_copy_.assign(out_.begin() + from, out_.begin() + w_);
  const uint8_t* base = sort_copy_.data();
  sort_recs_.clear();
  size_t q = 0;
  for (uint32_t i = 0; i < na; ++i) {
    size_t start = q;
    q += 4 + base::get_u32_le(base + q);
    q += 4 + base::get_u32_le(base + q);
    sort_recs_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(q - start)});
  }
  std::stable_sort(sort_recs_.begin(), sort_recs_.end(), [base](const Rec& a, const Rec& b) {
    return key_before(base + a.at, base + b.at);
  });
  size_t out = from, kept = 0;
  for (size_t i = 0; i < sort_recs_.size(); ++i) {
    const Rec& r = sort_recs_[i];
    if (i + 1 < sort_recs_.size() && !key_before(base + r.at, base + sort_recs_[i + 1].at))
      continue;
    std::memcpy(out_.data() + out, base + r.at, r.n);
    out += r.n;
    ++kept;
  }
  total_ -= w_ - out;
  w_ = out;
  return kept;
}

// The checks every node passes before anything of it is read: its depth and
// the running node count.
[[gnu::always_inline]] inline bool FlatEncoder::enter(unsigned depth) {
  if (depth >= MAX_NODE_DEPTH) return failed(kDepth);
  if (++count_ > MAX_NODE_COUNT) return failed(kCount);
  return true;
}

// A Bytes content: its index into in_.bytes, and a size its length field
// can hold.
[[gnu::always_inline]] inline bool FlatEncoder::take_bytes(base::ByteView& b) {
  uint32_t idx;
  if (!take(idx) || idx >= in_.bytes.size()) return failed(kEof);
  b = in_.bytes[idx];
  if (b.size() >= kLen32) return failed(kTooLarge);
  return true;
}

// Writes straight into the output while the payload is within the limit;
// past it, node_counted takes over (it only counts). Both take the same
// steps with the same checks: the node's own, its tag and attributes, its
// content kind, then its content.
bool FlatEncoder::node(unsigned depth) {
  if (total_ > MAX_PACKET_SIZE + 1) return node_counted(depth);
  if (!enter(depth)) return false;
  uint32_t tn;
  if (!take_len(tn)) return failed(kEof);
  if (!write_str(tn)) return failed(kTooLarge);
  size_t count_at = w_;
  size_t unique;
  if (!write_attrs(unique)) return false;
  uint32_t kind;
  if (!take(kind)) return failed(kEof);
  if (unique > 65535) return failed(kTooLarge);
  base::put_u16_le(out_.data() + count_at, static_cast<uint16_t>(unique));
  return write_content(kind, depth);
}

// The attribute count (two bytes, which node() fills in once it is known)
// and each key and value as they come; when they came out of key order they
// are sorted afterwards. `unique` is how many attributes remain. A call of
// its own: inlined into node(), its loop state spills around every
// write_str call (measured: more instructions per node, not fewer).
[[gnu::noinline]] bool FlatEncoder::write_attrs(size_t& unique) {
  uint32_t na;
  if (!take(na) || na > in_.shape_len) return failed(kEof);
  write_raw("\0\0", 2);
  size_t from = w_;
  bool ordered = true;
  size_t prev = 0;
  for (uint32_t i = 0; i < na; ++i) {
    uint32_t kn, vn;
    if (!take_len(kn)) return failed(kEof);
    size_t at = w_;
    if (!write_str(kn)) return failed(kTooLarge);
    if (i > 0 && ordered && !key_before(out_.data() + prev, out_.data() + at)) ordered = false;
    prev = at;
    if (!take_len(vn)) return failed(kEof);
    if (!write_str(vn)) return failed(kTooLarge);
  }
  unique = ordered ? na : sort_written_attrs(from, na);
  return true;
}

// The content kind byte and the content; children are written by node().
// A call of its own, as write_attrs is.
[[gnu::noinline]] bool FlatEncoder::write_content(uint32_t kind, unsigned depth) {
  uint8_t head[5];
  head[0] = static_cast<uint8_t>(kind == 4 ? 3 : kind);
  switch (kind) {
    case 0:
      write_raw(head, 1);
      return true;
    case 1: {
      uint32_t n;
      if (!take_len(n)) return failed(kEof);
      write_raw(head, 1);
      return write_str(n) || failed(kTooLarge);
    }
    case 2: {
      base::ByteView b;
      if (!take_bytes(b)) return false;
      base::put_u32_le(head + 1, static_cast<uint32_t>(b.size()));
      if (total_ + 5 + b.size() > MAX_PACKET_SIZE + 1) {
        total_ += 5 + b.size();  // past the limit: counted, not written
        return true;
      }
      write_raw(head, 5);
      if (!b.empty()) write_raw(b.data(), b.size());
      return true;
    }
    case 3: {
      uint32_t n;
      if (!take(n)) return failed(kEof);
      base::put_u32_le(head + 1, n);
      write_raw(head, 5);
      for (uint32_t i = 0; i < n; ++i)
        if (!node(depth + 1)) return false;
      return true;
    }
    case 4:
      // An unread list: one placeholder child, which at the depth the reader
      // stops at is one level too deep.
      base::put_u32_le(head + 1, 1);
      write_raw(head, 5);
      if (!enter(depth + 1)) return false;
      write_raw(kPlaceholderChild, sizeof(kPlaceholderChild));
      return true;
    default:
      return failed(kEof);
  }
}

// The steps of node(), counting instead of writing: a node read past the
// size limit is held only as long as its own strings are. Rarely taken, so
// kept out of node().
[[gnu::noinline]] bool FlatEncoder::node_counted(unsigned depth) {
  if (!enter(depth)) return false;
  size_t unique;
  if (!read_head(unique)) return false;
  uint32_t kind;
  if (!take(kind)) return failed(kEof);
  return count_head(unique) && count_content(kind, depth);
}

// The tag into tag_ (counted before any child is read, so one scratch
// serves every level) and the attributes into attrs_, sorted when they came
// out of key order; `unique` is how many attributes remain.
bool FlatEncoder::read_head(size_t& unique) {
  uint32_t na;
  if (!take_str(tag_) || !take(na)) return failed(kEof);
  if (na > in_.shape_len) return failed(kEof);
  if (attrs_.size() < na) attrs_.resize(na);
  bool ordered = true;
  for (uint32_t i = 0; i < na; ++i) {
    if (!take_str(attrs_[i].k) || !take_str(attrs_[i].v)) return failed(kEof);
    if (i > 0 && !(attrs_[i - 1].k < attrs_[i].k)) ordered = false;
  }
  unique = ordered ? na : sort_read_attrs(na);
  return true;
}

// Sorts the first na of attrs_ by key, keeping for each key its last
// occurrence; returns how many remain.
size_t FlatEncoder::sort_read_attrs(uint32_t na) {
  std::stable_sort(attrs_.begin(), attrs_.begin() + na,
                   [](const Attr& a, const Attr& b) { return a.k < b.k; });
  size_t w = 0;
  for (size_t i = 0; i < na; ++i) {
    if (i + 1 < na && attrs_[i + 1].k == attrs_[i].k) continue;
    if (w != i) std::swap(attrs_[w], attrs_[i]);
    ++w;
  }
  return w;
}

// Counts the tag and the `unique` attributes as they would be written, with
// the size checks of writing them.
bool FlatEncoder::count_head(size_t unique) {
  if (tag_.size() >= kLen32) return failed(kTooLarge);
  total_ += 4 + tag_.size();
  if (unique > 65535) return failed(kTooLarge);
  total_ += 2;
  for (size_t i = 0; i < unique; ++i) {
    const Attr& a = attrs_[i];
    if (a.k.size() >= kLen32 || a.v.size() >= kLen32) return failed(kTooLarge);
    total_ += 8 + a.k.size() + a.v.size();
  }
  return true;
}

// Counts the content kind byte and the content; children are counted by
// node_counted().
bool FlatEncoder::count_content(uint32_t kind, unsigned depth) {
  switch (kind) {
    case 0:
      total_ += 1;
      return true;
    case 1:
      if (!take_str(text_)) return failed(kEof);
      if (text_.size() >= kLen32) return failed(kTooLarge);
      total_ += 5 + text_.size();
      return true;
    case 2: {
      base::ByteView b;
      if (!take_bytes(b)) return false;
      total_ += 5 + b.size();
      return true;
    }
    case 3: {
      uint32_t n;
      if (!take(n)) return failed(kEof);
      total_ += 5;
      for (uint32_t i = 0; i < n; ++i)
        if (!node_counted(depth + 1)) return false;
      return true;
    }
    case 4:
      // An unread list, as in write_content.
      total_ += 5;
      if (!enter(depth + 1)) return false;
      total_ += sizeof(kPlaceholderChild);
      return true;
    default:
      return failed(kEof);
  }
}

CodecError FlatEncoder::error_of(Fail f) {
  switch (f) {
    case kTooLarge:
      return CodecError::packet_too_large();
    case kDepth:
      return CodecError::depth_exceeded();
    case kCount:
      return CodecError::node_count_exceeded();
    default:
      return CodecError::unexpected_eof();
  }
}

CodecResult<base::Bytes> FlatEncoder::next(bool compress) {
  count_ = 0;
  total_ = 0;
  out_.clear();
  // One root: room for its strings (as if ASCII), bytes and framing.
  size_t want = 256;
  if (roots() == 1) {
    uint64_t guess = 16 + uint64_t(in_.text_len) + 4 * uint64_t(in_.shape_len);
    for (const auto& b : in_.bytes) guess += b.size();
    if (guess > want) want = guess < MAX_PACKET_SIZE + 2 ? size_t(guess) : MAX_PACKET_SIZE + 2;
  }
  out_.resize(want);
  out_[0] = 0x00;  // flags, not counted in the payload
  out_[1] = NODE_MARKER;
  w_ = 2;
  total_ = 1;
  if (!node(0)) return base::err(error_of(fail_));
  if (total_ > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
  out_.resize(w_);
  if (!compress) return std::move(out_);
  return deflate_payload(base::ByteView(out_.data() + 1, out_.size() - 1), FLAG_COMPRESSED);
}

}  // namespace vevod_engine

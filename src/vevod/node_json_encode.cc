#include "vevod/node_json_encode.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vevod/node_codec.h"
#include "vevod/node_codec_reader.h"

namespace vevod_engine {

namespace {

// Node levels 0..41 keep every array and object within 127 levels (a node
// at level L opens containers down to depth 3L+3, one more inside a batch
// array); deeper texts go to the full reader, which owns that limit.
constexpr unsigned kMaxLevel = 42;

// A recursive-descent reader of the writer's shape that appends wire bytes
// as it goes. Every method returns false at the first thing outside the
// shape it handles. The per-token steps are forced inline: clang does not
// inline them on its own, and the calls cost a fifth of the time on trees
// of short strings.
class FastJsonEncoder {
 public:
  // Keeps bare pointers into `text`, so the text must outlive the encoder.
  explicit FastJsonEncoder(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), end_(p_ + text.size()) {}

  bool root(base::Bytes& out) {
    out_ = &out;
    out.clear();
    d_ = lim_ = out.data();
    const uint8_t head[2] = {0x00, NODE_MARKER};
    put(head, 2);
    count_ = 0;
    bool ok = node(0) && !too_long();
    out.resize(used());
    return ok;
  }

  [[gnu::always_inline]] void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  [[gnu::always_inline]] bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }

 private:
  // A string without escapes or control characters, valid UTF-8.
  [[gnu::always_inline]] bool string(std::string_view& s) {
    if (!eat('"')) return false;
    const uint8_t* start = p_;
    unsigned high = 0;  // nonzero when a byte of 0x80 or above was passed
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first '"', '\\' or control byte.
    while (end_ - p_ >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
      const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
      const unsigned stop =
          unsigned(_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quote, slash))));
      const unsigned hi = unsigned(_mm_movemask_epi8(x));
      if (stop == 0) {
        high |= hi;
        p_ += 16;
        continue;
      }
      const unsigned at = unsigned(__builtin_ctz(stop));
      high |= hi & ((1u << at) - 1);
      p_ += at;
      break;
    }
#endif
    while (true) {
      if (p_ == end_) return false;
      uint8_t c = *p_;
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      high |= c & 0x80;
      ++p_;
    }
    size_t n = static_cast<size_t>(p_ - start);
    if (high && !is_valid_utf8(start, n)) return false;
    s = std::string_view(reinterpret_cast<const char*>(start), n);
    ++p_;
    return true;
  }
  // The member name `want` (a string without escapes) and its colon.
  template <size_t N>
  [[gnu::always_inline]] bool key(const char (&want)[N]) {
    constexpr size_t n = N - 1;
    ws();
    if (static_cast<size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"' ||
        std::memcmp(p_ + 1, want, n) != 0)
      return false;
    p_ += n + 2;
    return eat(':');
  }

  // The output is written through d_, with the vector grown ahead of it
  // (at least doubling) and cut to the written length at the end of root().
  size_t used() const {
    return static_cast<size_t>(d_ - out_->data());
  }
  [[gnu::always_inline]] void reserve(size_t n) {
    if (static_cast<size_t>(lim_ - d_) < n) grow(n);
  }
  [[gnu::noinline]] void grow(size_t n) {
    size_t at = used();
    out_->resize(at + std::max({n, at, size_t(256)}));
    d_ = out_->data() + at;
    lim_ = out_->data() + out_->size();
  }
  [[gnu::always_inline]] void put_byte(uint8_t b) {
    reserve(1);
    *d_++ = b;
  }
  [[gnu::always_inline]] void put(const void* d, size_t n) {
    reserve(n);
    if (n) std::memcpy(d_, d, n);
    d_ += n;
  }
  [[gnu::always_inline]] void put_u32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(b, 4);
  }
  [[gnu::always_inline]] void put_str(std::string_view s) {
    put_u32(static_cast<uint32_t>(s.size()));
    put(s.data(), s.size());
  }
  void patch_u32(size_t at, uint32_t v) {
    uint8_t* d = out_->data() + at;  // `at` is below used()
    d[0] = uint8_t(v);
    d[1] = uint8_t(v >> 8);
    d[2] = uint8_t(v >> 16);
    d[3] = uint8_t(v >> 24);
  }
  bool too_long() const {
    return used() > 1 + MAX_PACKET_SIZE;
  }

  bool node(unsigned level) {
    if (level >= kMaxLevel || ++count_ > MAX_NODE_COUNT) return false;
    std::string_view tag;
    if (!eat('{') || !key("tag") || !string(tag) || !eat(',') || !key("attrs") || !eat('{'))
      return false;
    if (tag.size() > MAX_PACKET_SIZE) return false;
    put_str(tag);
    AttrViews& attrs = attrs_;  // written out before any child is read
    attrs.clear();
    if (!eat('}')) {
      do {
        std::string_view k, v;
        if (!string(k) || !eat(':') || !string(v)) return false;
        attrs.add(k, v);
      } while (eat(','));
      if (!eat('}')) return false;
    }
    const auto& sorted = attrs.sorted();
    if (sorted.size() > 65535) return false;
    uint8_t count[2] = {uint8_t(sorted.size()), uint8_t(sorted.size() >> 8)};
    put(count, 2);
    for (const auto& [k, v] : sorted) {
      put_str(k);
      put_str(v);
    }
    if (too_long()) return false;

    std::string_view type;
    if (!eat(',') || !key("content") || !eat('{') || !key("type") || !string(type)) return false;
    if (type == "Empty") {
      put_byte(0);
    } else if (type == "Text") {
      std::string_view text;
      if (!eat(',') || !key("value") || !string(text)) return false;
      put_byte(1);
      put_str(text);
    } else if (type == "Bytes") {
      if (!eat(',') || !key("value") || !bytes()) return false;
    } else if (type == "Children") {
      if (!eat(',') || !key("value") || !children(level)) return false;
    } else {
      return false;
    }
    return !too_long() && eat('}') && eat('}');
  }

  // [n, n, ...] with plain integers 0..255 (no sign, fraction, exponent or
  // leading zero).
  bool bytes() {
    put_byte(2);
    size_t len_at = used();
    put_u32(0);
    if (!eat('[')) return false;
    size_t start = used();
    if (!eat(']')) {
      while (true) {
        ws();
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        unsigned v = *p_++ - '0';
        if (v != 0) {
          for (int i = 0; i < 2 && p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++i)
            v = v * 10 + (*p_++ - '0');
          if (v > 255) return false;
        }
        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return false;  // too many digits / leading 0
        put_byte(static_cast<uint8_t>(v));
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (eat(',')) continue;
        if (eat(']')) break;
        return false;
      }
      if (used() - start > MAX_PACKET_SIZE) return false;
    }
    patch_u32(len_at, static_cast<uint32_t>(used() - start));
    return true;
  }

  bool children(unsigned level) {
    put_byte(3);
    size_t count_at = used();
    put_u32(0);
    if (!eat('[')) return false;
    uint32_t n = 0;
    if (!eat(']')) {
      do {
        if (!node(level + 1)) return false;
        ++n;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    patch_u32(count_at, n);
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  base::Bytes* out_ = nullptr;
  uint8_t* d_ = nullptr;    // next output byte
  uint8_t* lim_ = nullptr;  // end of the room in *out_
  unsigned count_ = 0;
  AttrViews attrs_;
};

}  // namespace

bool encode_node_json_fast(std::string_view text, base::Bytes& out) {
  FastJsonEncoder enc(text);
  if (!enc.root(out)) return false;
  enc.ws();
  return enc.at_end();
}

bool encode_nodes_json_fast(std::string_view text, std::vector<base::Bytes>& out) {
  FastJsonEncoder enc(text);
  out.clear();
  if (!enc.eat('[')) return false;
  if (!enc.eat(']')) {
    do {
      // Growing the vector may move the earlier buffers, which does no harm because root() points
      // the encoder at the new last item each time.
      out.emplace_back();
      if (!enc.root(out.back())) return false;
    } while (enc.eat(','));
    if (!enc.eat(']')) return false;
  }
  enc.ws();
  return enc.at_end();
}

}  // namespace vevod_engine

// Encoding straight from the JavaScript reader's flat form, without a tree:
// one pass that checks in the order encode_node's measuring pass does
// (depth, count, tag, attribute count, attributes, content, children) and
// writes as it goes. Past the size limit it only counts, so a later depth or
// count error still wins over the size error, as it does in encode_node.
#include <algorithm>
#include <cstring>

#include "vevod/node_codec_flat.h"

namespace vevod_engine {

namespace {

// UTF-16 to UTF-8, lone surrogates as U+FFFD.
void append_utf8(std::string& out, const char16_t* s, size_t n) {
  size_t start = out.size();
  out.resize(start + 3 * n);  // no unit takes more than 3 bytes (a pair takes 4 for 2)
  char* d = out.data() + start;
  size_t i = 0;
  while (i < n) {
    while (i + 4 <= n && ((s[i] | s[i + 1] | s[i + 2] | s[i + 3]) & 0xFF80) == 0) {
      d[0] = static_cast<char>(s[i]);
      d[1] = static_cast<char>(s[i + 1]);
      d[2] = static_cast<char>(s[i + 2]);
      d[3] = static_cast<char>(s[i + 3]);
      d += 4;
      i += 4;
    }
    if (i >= n) break;
    uint32_t c = s[i++];
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c < 0xDC00 && i < n && s[i] >= 0xDC00 && s[i] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
      *d++ = static_cast<char>(0xF0 | (c >> 18));
      *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      *d++ = static_cast<char>(0xE0 | (c >> 12));
      *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
}

constexpr uint64_t kLen32 = uint64_t(1) << 32;

}  // namespace

bool FlatEncoder::take(uint32_t& v) {
  if (p_ >= in_.shape_len) return false;
  v = in_.shape[p_++];
  return true;
}

bool FlatEncoder::take_str(std::string& out) {
  uint32_t n;
  if (!take(n) || n > in_.text_len - o_) return false;
  out.clear();
  append_utf8(out, in_.text + o_, n);
  o_ += n;
  return true;
}

void FlatEncoder::put(const void* p, size_t n) {
  total_ += n;
  if (total_ > MAX_PACKET_SIZE + 1) return;  // over the limit: count only
  const auto* b = static_cast<const uint8_t*>(p);
  out_.insert(out_.end(), b, b + n);
}

void FlatEncoder::put_u32(uint32_t v) {
  uint8_t b[4];
  base::put_u32_le(b, v);
  put(b, 4);
}

CodecResult<void> FlatEncoder::node(unsigned depth) {
  if (depth >= MAX_NODE_DEPTH) return base::err(CodecError::depth_exceeded());
  if (++count_ > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
  auto malformed = [] { return base::err(CodecError::unexpected_eof()); };

  std::string& tag = tag_;  // written out before any child is read
  uint32_t na;
  if (!take_str(tag) || !take(na)) return malformed();
  if (na > in_.shape_len) return malformed();
  if (attrs_.size() < na) attrs_.resize(na);
  bool ordered = true;
  for (uint32_t i = 0; i < na; ++i) {
    if (!take_str(attrs_[i].k) || !take_str(attrs_[i].v)) return malformed();
    if (i > 0 && !(attrs_[i - 1].k < attrs_[i].k)) ordered = false;
  }
  size_t unique = na;
  if (!ordered) {
    // Sort by key, keeping for each key the last occurrence.
    std::stable_sort(attrs_.begin(), attrs_.begin() + na,
                     [](const Attr& a, const Attr& b) { return a.k < b.k; });
    size_t w = 0;
    for (size_t i = 0; i < na; ++i) {
      if (i + 1 < na && attrs_[i + 1].k == attrs_[i].k) continue;
      if (w != i) std::swap(attrs_[w], attrs_[i]);
      ++w;
    }
    unique = w;
  }

  uint32_t kind;
  if (!take(kind)) return malformed();
  if (tag.size() >= kLen32) return base::err(CodecError::packet_too_large());
  put_u32(static_cast<uint32_t>(tag.size()));
  put(tag.data(), tag.size());
  if (unique > 65535) return base::err(CodecError::packet_too_large());
  uint8_t count[2];
  base::put_u16_le(count, static_cast<uint16_t>(unique));
  put(count, 2);
  for (size_t i = 0; i < unique; ++i) {
    const Attr& a = attrs_[i];
    if (a.k.size() >= kLen32 || a.v.size() >= kLen32) return base::err(CodecError::packet_too_large());
    put_u32(static_cast<uint32_t>(a.k.size()));
    put(a.k.data(), a.k.size());
    put_u32(static_cast<uint32_t>(a.v.size()));
    put(a.v.data(), a.v.size());
  }

  uint8_t kind_byte = static_cast<uint8_t>(kind == 4 ? 3 : kind);
  switch (kind) {
    case 0:
      put(&kind_byte, 1);
      return {};
    case 1: {
      std::string& text = text_;
      if (!take_str(text)) return malformed();
      put(&kind_byte, 1);
      if (text.size() >= kLen32) return base::err(CodecError::packet_too_large());
      put_u32(static_cast<uint32_t>(text.size()));
      put(text.data(), text.size());
      return {};
    }
    case 2: {
      uint32_t idx;
      if (!take(idx) || idx >= in_.bytes.size()) return malformed();
      base::ByteView b = in_.bytes[idx];
      put(&kind_byte, 1);
      if (b.size() >= kLen32) return base::err(CodecError::packet_too_large());
      put_u32(static_cast<uint32_t>(b.size()));
      put(b.data(), b.size());
      return {};
    }
    case 3: {
      uint32_t n;
      if (!take(n)) return malformed();
      put(&kind_byte, 1);
      put_u32(n);
      for (uint32_t i = 0; i < n; ++i) BASE_TRY(node(depth + 1));
      return {};
    }
    case 4: {
      // An unread list: one placeholder child (empty tag, no attributes,
      // Empty), which at the depth the reader stops at is one level too deep.
      put(&kind_byte, 1);
      put_u32(1);
      if (depth + 1 >= MAX_NODE_DEPTH) return base::err(CodecError::depth_exceeded());
      if (++count_ > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
      const uint8_t empty[7] = {0, 0, 0, 0, 0, 0, 0};
      put(empty, sizeof(empty));
      return {};
    }
    default:
      return malformed();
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
  out_.reserve(want);
  out_.push_back(0x00);  // flags, not counted in the payload
  put(&NODE_MARKER, 1);
  BASE_TRY(node(0));
  if (total_ > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
  if (!compress) return std::move(out_);
  return deflate_payload(base::ByteView(out_.data() + 1, out_.size() - 1), FLAG_COMPRESSED);
}

}  // namespace vevod_engine

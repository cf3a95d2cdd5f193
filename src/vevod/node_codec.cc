// Encoding measures the tree first (checking every limit in the order the
// writer meets the nodes, so the first error is the same as a single pass
// would give), then writes into one buffer of the exact size.
#include "vevod/node_codec.h"

#include <cstring>

#include "vevod/node_codec_reader.h"

namespace vevod_engine {

namespace {

constexpr uint64_t kLen32 = uint64_t(1) << 32;

CodecResult<uint64_t> measure_node(const BinaryNode& node, unsigned depth, unsigned& count) {
  if (depth >= MAX_NODE_DEPTH) return base::err(CodecError::depth_exceeded());
  if (++count > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
  if (node.tag.size() >= kLen32) return base::err(CodecError::packet_too_large());
  uint64_t size = 4 + node.tag.size() + 2;
  if (node.attrs.size() > 65535) return base::err(CodecError::packet_too_large());
  for (const auto& [k, v] : node.attrs) {
    if (k.size() >= kLen32 || v.size() >= kLen32) return base::err(CodecError::packet_too_large());
    size += 8 + k.size() + v.size();
  }
  size += 1;
  switch (content_kind(node.content)) {
    case ContentKind::Empty:
      break;
    case ContentKind::Text: {
      const auto& t = std::get<std::string>(node.content);
      if (t.size() >= kLen32) return base::err(CodecError::packet_too_large());
      size += 4 + t.size();
      break;
    }
    case ContentKind::Bytes: {
      const auto& b = std::get<base::Bytes>(node.content);
      if (b.size() >= kLen32) return base::err(CodecError::packet_too_large());
      size += 4 + b.size();
      break;
    }
    case ContentKind::Children: {
      const auto& cs = std::get<NodeChildren>(node.content);
      if (cs.size() >= kLen32) return base::err(CodecError::packet_too_large());
      size += 4;
      for (const auto& c : cs) {
        BASE_ASSIGN_OR_RETURN(uint64_t n, measure_node(c, depth + 1, count));
        size += n;
      }
      break;
    }
  }
  return size;
}

inline uint8_t* put_str(uint8_t* p, const void* s, size_t n) {
  base::put_u32_le(p, static_cast<uint32_t>(n));
  if (n) std::memcpy(p + 4, s, n);
  return p + 4 + n;
}

// Writes a node already checked by measure_node; returns the new end.
uint8_t* write_node(const BinaryNode& node, uint8_t* p) {
  p = put_str(p, node.tag.data(), node.tag.size());
  base::put_u16_le(p, static_cast<uint16_t>(node.attrs.size()));
  p += 2;
  for (const auto& [k, v] : node.attrs) {
    p = put_str(p, k.data(), k.size());
    p = put_str(p, v.data(), v.size());
  }
  *p++ = static_cast<uint8_t>(node.content.index());
  switch (content_kind(node.content)) {
    case ContentKind::Empty:
      break;
    case ContentKind::Text: {
      const auto& t = std::get<std::string>(node.content);
      p = put_str(p, t.data(), t.size());
      break;
    }
    case ContentKind::Bytes: {
      const auto& b = std::get<base::Bytes>(node.content);
      p = put_str(p, b.data(), b.size());
      break;
    }
    case ContentKind::Children: {
      const auto& cs = std::get<NodeChildren>(node.content);
      base::put_u32_le(p, static_cast<uint32_t>(cs.size()));
      p += 4;
      for (const auto& c : cs) p = write_node(c, p);
      break;
    }
  }
  return p;
}

// Builds the BinaryNode tree; `stack` holds the nodes whose children are
// being read (a parent's list is not touched while a child is open, so the
// pointers stay valid).
struct TreeSink {
  BinaryNode root;
  std::vector<BinaryNode*> stack;
  BinaryNode* cur = nullptr;

  void begin_node(std::string_view tag) {
    if (stack.empty()) {
      cur = &root;
    } else {
      auto& kids = std::get<NodeChildren>(stack.back()->content);
      cur = &kids.emplace_back();
    }
    cur->tag.assign(tag);
  }
  void attr(std::string_view k, std::string_view v) {
    cur->attrs.set(std::string(k), std::string(v));
  }
  void end_attrs() {}
  void empty() {}
  void text(std::string_view t) { cur->content = std::string(t); }
  void bytes(base::ByteView b) { cur->content = base::Bytes(b.begin(), b.end()); }
  void begin_children(uint32_t n) {
    NodeChildren kids;
    kids.reserve(n < 64 ? n : 64);
    cur->content = std::move(kids);
    stack.push_back(cur);
  }
  void end_children() { stack.pop_back(); }
};

}  // namespace

bool is_valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0)
        lo = 0xA0;  // no overlong forms
      else if (c == 0xED)
        hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

CodecResult<base::Bytes> encode_node(const BinaryNode& node, bool compress) {
  unsigned count = 0;
  BASE_ASSIGN_OR_RETURN(uint64_t size, measure_node(node, 0, count));
  size += 1;  // the marker
  if (size > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
  // Plain output is the flags byte followed by the payload: write both into
  // one buffer. Compressed output compresses the payload part of it.
  base::Bytes out(1 + size);
  out[0] = 0x00;
  out[1] = NODE_MARKER;
  write_node(node, out.data() + 2);
  if (!compress) return out;
  return deflate_payload(base::ByteView(out.data() + 1, size), FLAG_COMPRESSED);
}

CodecResult<base::ByteView> node_payload(base::ByteView data, base::Bytes& storage) {
  if (data.empty()) return base::err(CodecError::unexpected_eof());
  if (data.size() > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
  base::ByteView payload = data.subspan(1);
  if (data[0] & FLAG_COMPRESSED) {
    BASE_ASSIGN_OR_RETURN(storage, inflate_payload(payload));
    payload = storage;
  }
  if (payload.empty() || payload[0] != NODE_MARKER) return base::err(CodecError::unexpected_eof());
  return payload.subspan(1);
}

CodecResult<BinaryNode> decode_node(base::ByteView data) {
  base::Bytes storage;
  BASE_ASSIGN_OR_RETURN(base::ByteView payload, node_payload(data, storage));
  TreeSink sink;
  NodeReader<TreeSink> reader(payload, sink);
  BASE_TRY(reader.read_root());
  return std::move(sink.root);
}

}  // namespace vevod_engine

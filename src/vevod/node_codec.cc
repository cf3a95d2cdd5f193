// Encoding measures the tree first (checking every limit in the order the
// writer meets the nodes, so the first error is the same as a single pass
// would give), then writes into one buffer of the exact size.
#include "vevod/node_codec.h"

#include <cstring>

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

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  unsigned count = 0;

  size_t left() const { return static_cast<size_t>(end - p); }

  CodecResult<uint32_t> read_len() {
    if (left() < 4) return base::err(CodecError::unexpected_eof());
    uint32_t n = base::get_u32_le(p);
    p += 4;
    if (n > MAX_PACKET_SIZE || n > left()) return base::err(CodecError::unexpected_eof());
    return n;
  }

  CodecResult<std::string> read_str() {
    BASE_ASSIGN_OR_RETURN(uint32_t n, read_len());
    if (!is_valid_utf8(p, n)) return base::err(CodecError::invalid_utf8());
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }

  CodecResult<BinaryNode> read_node(unsigned depth) {
    if (depth >= MAX_NODE_DEPTH) return base::err(CodecError::depth_exceeded());
    if (++count > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
    BinaryNode node;
    BASE_ASSIGN_OR_RETURN(node.tag, read_str());
    if (left() < 2) return base::err(CodecError::unexpected_eof());
    uint16_t nattrs = base::get_u16_le(p);
    p += 2;
    // Each attribute takes at least 8 bytes: never reserve beyond the input.
    node.attrs.reserve(nattrs < left() / 8 ? nattrs : left() / 8);
    for (uint16_t i = 0; i < nattrs; ++i) {
      BASE_ASSIGN_OR_RETURN(std::string k, read_str());
      BASE_ASSIGN_OR_RETURN(std::string v, read_str());
      node.attrs.set(std::move(k), std::move(v));
    }
    if (left() < 1) return base::err(CodecError::unexpected_eof());
    uint8_t kind = *p++;
    switch (kind) {
      case 0:
        break;
      case 1: {
        BASE_ASSIGN_OR_RETURN(std::string t, read_str());
        node.content = std::move(t);
        break;
      }
      case 2: {
        BASE_ASSIGN_OR_RETURN(uint32_t n, read_len());
        node.content = base::Bytes(p, p + n);
        p += n;
        break;
      }
      case 3: {
        if (left() < 4) return base::err(CodecError::unexpected_eof());
        uint32_t n = base::get_u32_le(p);
        p += 4;
        if (n > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
        NodeChildren children;
        children.reserve(n < 64 ? n : 64);
        for (uint32_t i = 0; i < n; ++i) {
          BASE_ASSIGN_OR_RETURN(BinaryNode c, read_node(depth + 1));
          children.push_back(std::move(c));
        }
        node.content = std::move(children);
        break;
      }
      default:
        return base::err(CodecError::unexpected_eof());
    }
    return node;
  }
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
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      else if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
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

CodecResult<BinaryNode> decode_node(base::ByteView data) {
  if (data.empty()) return base::err(CodecError::unexpected_eof());
  if (data.size() > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
  base::Bytes inflated;
  base::ByteView payload = data.subspan(1);
  if (data[0] & FLAG_COMPRESSED) {
    BASE_ASSIGN_OR_RETURN(inflated, inflate_payload(payload));
    payload = inflated;
  }
  if (payload.empty() || payload[0] != NODE_MARKER) return base::err(CodecError::unexpected_eof());
  Reader r{payload.data() + 1, payload.data() + payload.size()};
  return r.read_node(0);
}

}  // namespace vevod_engine

#include "vevod/node_codec_flat.h"

#include <cstring>

#include "vevod/node_codec_reader.h"

namespace vevod_engine {

namespace {

bool ascii(std::string_view s) {
  size_t i = 0, n = s.size();
  const char* p = s.data();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// Appends well-formed UTF-8 (already checked) as UTF-16; returns the units.
uint32_t append_utf16(std::u16string& out, std::string_view s) {
  size_t before = out.size();
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xE0) {
      c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0) {
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else {
      c = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return static_cast<uint32_t>(out.size() - before);
}

struct FlatSink {
  FlatNodes& out;
  AttrViews attrs;

  void str(std::string_view s) {
    if (!out.wide) {
      if (ascii(s)) {
        out.latin1.append(s);
        out.shape.push_back(static_cast<uint32_t>(s.size()));
        return;
      }
      out.wide = true;
      out.utf16.assign(out.latin1.begin(), out.latin1.end());
      out.latin1.clear();
    }
    out.shape.push_back(append_utf16(out.utf16, s));
  }

  void begin_node(std::string_view tag) {
    str(tag);
    attrs.clear();
  }
  void attr(std::string_view k, std::string_view v) { attrs.add(k, v); }
  void end_attrs() {
    const auto& sorted = attrs.sorted();
    out.shape.push_back(static_cast<uint32_t>(sorted.size()));
    for (const auto& [k, v] : sorted) {
      str(k);
      str(v);
    }
  }
  void empty() { out.shape.push_back(0); }
  void text(std::string_view t) {
    out.shape.push_back(1);
    str(t);
  }
  void bytes(base::ByteView b) {
    out.shape.push_back(2);
    out.has_bytes = true;
    out.shape.push_back(static_cast<uint32_t>(out.blob.size()));
    out.shape.push_back(static_cast<uint32_t>(b.size()));
    out.blob.insert(out.blob.end(), b.begin(), b.end());
  }
  void begin_children(uint32_t n) {
    out.shape.push_back(3);
    out.shape.push_back(n);
  }
  void end_children() {}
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
}

CodecResult<void> decode_node_flat(base::ByteView data, FlatNodes& out) {
  base::Bytes storage;
  BASE_ASSIGN_OR_RETURN(base::ByteView payload, node_payload(data, storage));
  FlatSink sink{out, {}};
  NodeReader<FlatSink> reader(payload, sink);
  BASE_TRY(reader.read_root());
  ++out.roots;
  return {};
}

namespace {

struct FlatWalker {
  const FlatNodes& f;
  size_t p = 0;  // into shape
  size_t o = 0;  // into the strings

  std::string str() {
    uint32_t n = f.shape[p++];
    std::string s;
    if (f.wide) {
      // UTF-16 back to UTF-8 (the decoder wrote only valid pairs).
      for (size_t i = o; i < o + n; ++i) {
        uint32_t c = f.utf16[i];
        if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (f.utf16[++i] - 0xDC00);
        if (c < 0x80) {
          s.push_back(char(c));
        } else if (c < 0x800) {
          s.push_back(char(0xC0 | (c >> 6)));
          s.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
          s.push_back(char(0xE0 | (c >> 12)));
          s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
          s.push_back(char(0x80 | (c & 0x3F)));
        } else {
          s.push_back(char(0xF0 | (c >> 18)));
          s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
          s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
          s.push_back(char(0x80 | (c & 0x3F)));
        }
      }
    } else {
      s = f.latin1.substr(o, n);
    }
    o += n;
    return s;
  }

  BinaryNode node() {
    BinaryNode n;
    n.tag = str();
    uint32_t na = f.shape[p++];
    for (uint32_t i = 0; i < na; ++i) {
      std::string k = str();
      n.attrs.set(std::move(k), str());
    }
    switch (f.shape[p++]) {
      case 1:
        n.content = str();
        break;
      case 2: {
        uint32_t off = f.shape[p++], len = f.shape[p++];
        n.content = base::Bytes(f.blob.begin() + off, f.blob.begin() + off + len);
        break;
      }
      case 3: {
        uint32_t c = f.shape[p++];
        NodeChildren kids;
        for (uint32_t i = 0; i < c; ++i) kids.push_back(node());
        n.content = std::move(kids);
        break;
      }
      default:
        break;
    }
    return n;
  }
};

}  // namespace

std::vector<BinaryNode> nodes_from_flat(const FlatNodes& flat) {
  FlatWalker w{flat};
  std::vector<BinaryNode> out;
  for (uint32_t i = 0; i < flat.roots; ++i) out.push_back(w.node());
  return out;
}

}  // namespace vevod_engine

// Reading a FlatNodes back into trees, as a consumer of the flat form does
// (strings by length or by saved slot, runs expanded into siblings); for
// checks of the decoder.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "vevod/node_codec_flat.h"

namespace vevod_engine {

namespace {

struct FlatWalker {
  const FlatNodes& f;
  size_t p = 0;  // into shape
  size_t o = 0;  // into the strings
  std::vector<std::string> saved = {};

  std::string str() {
    uint32_t n = f.shape[p++];
    if (n >= kFlatRepeat) return saved.at(n - kFlatRepeat);
    uint32_t slot = UINT32_MAX;
    if (n >= kFlatSaved) {
      slot = (n - kFlatSaved) >> 6;
      n &= 63;
    }
    std::string s;
    if (f.wide) {
      // UTF-16 back to UTF-8 (the decoder wrote only valid pairs).
      for (size_t i = o; i < o + n; ++i) {
        uint32_t c = f.utf16[i];
        if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (f.utf16[++i] - 0xDC00);
        base::append_utf8(s, c);
      }
    } else {
      s.assign(f.latin1.data() + o, n);
    }
    o += n;
    if (slot != UINT32_MAX) {
      if (saved.size() <= slot) saved.resize(slot + 1);
      saved[slot] = s;
    }
    return s;
  }

  // A run: siblings sharing a tag, keys and content kind.
  void run(NodeChildren& kids) {
    uint32_t m = f.shape[p + 1], kind = f.shape[p + 2];
    p += 3;
    std::string tag = str();
    uint32_t na = f.shape[p++];
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < na; ++i) keys.push_back(str());
    for (uint32_t j = 0; j < m; ++j) {
      BinaryNode n;
      n.tag = tag;
      for (const auto& k : keys) n.attrs.set(k, str());
      if (kind == 1) {
        n.content = str();
      } else if (kind == 2) {
        uint32_t off = f.shape[p++], len = f.shape[p++];
        n.content = base::Bytes(f.blob.data() + off, f.blob.data() + off + len);
      }
      kids.push_back(std::move(n));
    }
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
        n.content = base::Bytes(f.blob.data() + off, f.blob.data() + off + len);
        break;
      }
      case 3: {
        uint32_t c = f.shape[p++];
        NodeChildren kids;
        while (kids.size() < c) {
          kids.push_back(node());
          if (kids.size() < c && f.shape[p] == kFlatRun) run(kids);
        }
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

// BinaryNode: a protocol element with a tag, string attributes ordered by
// key (bytewise) and one content: nothing, text, bytes or child nodes. The
// tree owns everything below it; there is no sharing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace vevod_engine {

// Attributes: unique keys kept in ascending bytewise order. set() replaces
// the value of a key that is already present (the last write wins).
class NodeAttrs {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool operator==(const NodeAttrs&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct BinaryNode;

struct EmptyContent {
  bool operator==(const EmptyContent&) const = default;
};
using NodeChildren = std::vector<BinaryNode>;

// The alternatives in this order: Empty, Text, Bytes, Children. The index is
// also the content kind byte of the wire format.
using NodeContent = std::variant<EmptyContent, std::string, base::Bytes, NodeChildren>;

enum class ContentKind : uint8_t { Empty = 0, Text = 1, Bytes = 2, Children = 3 };

inline ContentKind content_kind(const NodeContent& c) {
  return ContentKind(c.index());
}

struct BinaryNode {
  std::string tag;
  NodeAttrs attrs;
  NodeContent content;

  bool operator==(const BinaryNode& o) const;
};

}  // namespace vevod_engine

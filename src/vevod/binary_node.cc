/*
 * Keeps attributes in one vector sorted by key, so set() and find() can both use binary search.
 */
#include "vevod/binary_node.h"

#include <algorithm>

namespace vevod_engine {

void NodeAttrs::set(std::string key, std::string value) {
  // Keys usually arrive sorted (the wire carries them in order): append.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Finds the first key not below the new one: with a and c held, b goes in before c, while a
  // again only replaces its value.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries_.emplace(it, std::move(key), std::move(value));
}

// The result points into the vector, so a later set() may invalidate it.
const std::string* NodeAttrs::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

bool BinaryNode::operator==(const BinaryNode& o) const {
  return tag == o.tag && attrs == o.attrs && content == o.content;
}

}  // namespace vevod_engine

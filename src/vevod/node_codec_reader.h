// The checking half of the node decoder, shared by every output form. It
// walks one root node of a payload, enforcing the depth and node-count
// limits, every length against the remaining bytes and UTF-8 of every
// string, and reports what it reads to a Sink:
//   begin_node(tag)  attr(key, value)...  end_attrs()
//   then one of empty(), text(s), bytes(b), or begin_children(n) with n
//   nodes and end_children().
// Views passed to the sink point into the payload. Attributes arrive in
// wire order; the sink applies the key order and last-one-wins rule.
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "vevod/node_codec.h"

namespace vevod_engine {

template <typename Sink>
class NodeReader {
 public:
  NodeReader(base::ByteView payload_after_marker, Sink& sink)
      : p_(payload_after_marker.data()),
        end_(payload_after_marker.data() + payload_after_marker.size()),
        sink_(sink) {}

  CodecResult<void> read_root() {
    if (!read_node(0)) return base::err(CodecError{fault_, {}});
    return {};
  }

 private:
  // The steps return false at the first fault, which they name in fault_
  // (a plain flag rather than a result object per step: this is the inner
  // loop of every decode, and a result holding an error with a string costs
  // a destructor call per string read with some standard libraries).
  bool fail(CodecError::Kind k) {
    fault_ = k;
    return false;
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool read_len(uint32_t& n) {
    if (left() < 4) return fail(CodecError::Kind::UnexpectedEof);
    n = base::get_u32_le(p_);
    p_ += 4;
    if (n > MAX_PACKET_SIZE || n > left()) return fail(CodecError::Kind::UnexpectedEof);
    return true;
  }

  bool read_str(std::string_view& s) {
    uint32_t n;
    if (!read_len(n)) return false;
    if (!is_valid_utf8(p_, n)) return fail(CodecError::Kind::InvalidUtf8);
    s = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  bool read_node(unsigned depth) {
    if (depth >= MAX_NODE_DEPTH) return fail(CodecError::Kind::DepthExceeded);
    if (++count_ > MAX_NODE_COUNT) return fail(CodecError::Kind::NodeCountExceeded);
    std::string_view tag;
    if (!read_str(tag)) return false;
    sink_.begin_node(tag);
    if (left() < 2) return fail(CodecError::Kind::UnexpectedEof);
    uint16_t nattrs = base::get_u16_le(p_);
    p_ += 2;
    for (uint16_t i = 0; i < nattrs; ++i) {
      std::string_view k, v;
      if (!read_str(k) || !read_str(v)) return false;
      sink_.attr(k, v);
    }
    sink_.end_attrs();
    if (left() < 1) return fail(CodecError::Kind::UnexpectedEof);
    uint8_t kind = *p_++;
    switch (kind) {
      case 0:
        sink_.empty();
        return true;
      case 1: {
        std::string_view t;
        if (!read_str(t)) return false;
        sink_.text(t);
        return true;
      }
      case 2: {
        uint32_t n;
        if (!read_len(n)) return false;
        sink_.bytes(base::ByteView(p_, n));
        p_ += n;
        return true;
      }
      case 3: {
        if (left() < 4) return fail(CodecError::Kind::UnexpectedEof);
        uint32_t n = base::get_u32_le(p_);
        p_ += 4;
        if (n > MAX_NODE_COUNT) return fail(CodecError::Kind::NodeCountExceeded);
        sink_.begin_children(n);
        for (uint32_t i = 0; i < n; ++i)
          if (!read_node(depth + 1)) return false;
        sink_.end_children();
        return true;
      }
      default:
        return fail(CodecError::Kind::UnexpectedEof);
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  unsigned count_ = 0;
  CodecError::Kind fault_ = CodecError::Kind::UnexpectedEof;
  Sink& sink_;
};

// Gathers one node's attributes as views and hands them out in key order,
// the last of repeated keys winning. Wire input from this codec is already
// ordered, which costs one comparison per attribute.
class AttrViews {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;
  void clear() {
    items_.clear();
    ordered_ = true;
  }
  void add(std::string_view k, std::string_view v) {
    if (!items_.empty() && !(items_.back().first < k)) ordered_ = false;
    items_.emplace_back(k, v);
  }
  // The attributes in key order, unique.
  const std::vector<Pair>& sorted() {
    if (!ordered_) {
      std::stable_sort(items_.begin(), items_.end(),
                       [](const Pair& a, const Pair& b) { return a.first < b.first; });
      // Keep the last of each run of equal keys.
      size_t out = 0;
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i + 1 < items_.size() && items_[i + 1].first == items_[i].first) continue;
        items_[out++] = items_[i];
      }
      items_.resize(out);
      ordered_ = true;
    }
    return items_;
  }

 private:
  std::vector<Pair> items_;
  bool ordered_ = true;
};

// The payload of an encoded node (inflated into `storage` when compressed),
// without its marker; the size, flag and marker checks of decoding.
CodecResult<base::ByteView> node_payload(base::ByteView data, base::Bytes& storage);

}  // namespace vevod_engine

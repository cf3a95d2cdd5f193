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

  CodecResult<void> read_root() { return read_node(0); }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  CodecResult<uint32_t> read_len() {
    if (left() < 4) return base::err(CodecError::unexpected_eof());
    uint32_t n = base::get_u32_le(p_);
    p_ += 4;
    if (n > MAX_PACKET_SIZE || n > left()) return base::err(CodecError::unexpected_eof());
    return n;
  }

  CodecResult<std::string_view> read_str() {
    BASE_ASSIGN_OR_RETURN(uint32_t n, read_len());
    if (!is_valid_utf8(p_, n)) return base::err(CodecError::invalid_utf8());
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  CodecResult<void> read_node(unsigned depth) {
    if (depth >= MAX_NODE_DEPTH) return base::err(CodecError::depth_exceeded());
    if (++count_ > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
    BASE_ASSIGN_OR_RETURN(std::string_view tag, read_str());
    sink_.begin_node(tag);
    if (left() < 2) return base::err(CodecError::unexpected_eof());
    uint16_t nattrs = base::get_u16_le(p_);
    p_ += 2;
    for (uint16_t i = 0; i < nattrs; ++i) {
      BASE_ASSIGN_OR_RETURN(std::string_view k, read_str());
      BASE_ASSIGN_OR_RETURN(std::string_view v, read_str());
      sink_.attr(k, v);
    }
    sink_.end_attrs();
    if (left() < 1) return base::err(CodecError::unexpected_eof());
    uint8_t kind = *p_++;
    switch (kind) {
      case 0:
        sink_.empty();
        return {};
      case 1: {
        BASE_ASSIGN_OR_RETURN(std::string_view t, read_str());
        sink_.text(t);
        return {};
      }
      case 2: {
        BASE_ASSIGN_OR_RETURN(uint32_t n, read_len());
        sink_.bytes(base::ByteView(p_, n));
        p_ += n;
        return {};
      }
      case 3: {
        if (left() < 4) return base::err(CodecError::unexpected_eof());
        uint32_t n = base::get_u32_le(p_);
        p_ += 4;
        if (n > MAX_NODE_COUNT) return base::err(CodecError::node_count_exceeded());
        sink_.begin_children(n);
        for (uint32_t i = 0; i < n; ++i) BASE_TRY(read_node(depth + 1));
        sink_.end_children();
        return {};
      }
      default:
        return base::err(CodecError::unexpected_eof());
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  unsigned count_ = 0;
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

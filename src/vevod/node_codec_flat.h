// Decoding straight into a flat form that a consumer can turn into objects
// without touching the tree: all strings concatenated as UTF-16 code units
// (kept as Latin-1 bytes while everything is ASCII), the structure as a list
// of numbers, and the bytes contents concatenated. Per node, `shape` holds:
//   tag, attribute count, (key, value) per attribute in key order, content
//   kind, then for Text the string, for Bytes its offset and length in
//   `blob`, for Children the count followed by the children.
// Siblings that repeat the structure of the one before them (same tag, same
// keys in the same order, same content kind, which is not Children) may
// follow it as a run: kFlatRun, the number m of them, the kind, the tag,
// the attribute count and the keys, then per sibling only its values and
// its content (the string for Text, offset and length for Bytes). The count
// of the children list counts every sibling of a run.
// Each string is one number: below kFlatSaved it is a length, the next that
// many units of `strings`; a repeated short ASCII string appears in the text
// only once, its first occurrence being kFlatSaved + (slot << 6) + length
// (remember it in `slot`) and each later one kFlatRepeat + slot. Lengths
// count UTF-16 code units. Each Bytes content starts at a multiple of 8 in
// `blob`. The checks and errors are exactly those of decode_node.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vevod/node_codec.h"

namespace vevod_engine {

inline constexpr uint32_t kFlatSaved = uint32_t(1) << 26;
inline constexpr uint32_t kFlatRepeat = uint32_t(1) << 27;
inline constexpr uint32_t kFlatMaxSlots = uint32_t(1) << 20;
inline constexpr uint32_t kFlatRun = uint32_t(1) << 28;

// A growable array of trivially copyable items whose memory is kept by
// clear() and not initialised on growth (the decoder writes every item it
// counts).
template <typename T>
class FlatBuf {
 public:
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  void clear() { n_ = 0; }
  // Room for `extra` more items past the size.
  void reserve_more(size_t extra) {
    if (n_ + extra <= cap_) return;
    size_t want = cap_ ? cap_ * 2 : 256;
    while (want < n_ + extra) want *= 2;
    std::unique_ptr<T[]> bigger(new T[want]);
    if (n_) std::memcpy(bigger.get(), p_.get(), n_ * sizeof(T));
    p_ = std::move(bigger);
    cap_ = want;
  }
  void set_size(size_t n) { n_ = n; }
  void push_back(T v) {
    reserve_more(1);
    p_[n_++] = v;
  }

 private:
  std::unique_ptr<T[]> p_;
  size_t n_ = 0, cap_ = 0;
};

struct FlatNodes {
  bool wide = false;  // strings are in utf16 (else in latin1, all ASCII)
  FlatBuf<char> latin1;
  FlatBuf<char16_t> utf16;
  FlatBuf<uint32_t> shape;
  FlatBuf<uint8_t> blob;
  bool has_bytes = false;  // some node has Bytes content (possibly empty)
  uint32_t roots = 0;
  uint32_t slots = 0;  // remembered strings (see kFlatSaved)

  // Scratch of the decoder, kept for its capacity: the attributes of the
  // node being read and the table of short strings seen in this flat form.
  struct AttrRef {
    const uint8_t* k;
    const uint8_t* v;
    uint32_t kn, vn;
    bool kascii, vascii;
  };
  std::vector<AttrRef> attr_scratch;
  struct Seen {
    uint32_t key;  // stamp << 6 | length; entries of older stamps are free
    uint32_t off;  // of the first occurrence in latin1
    uint32_t ref;  // its shape position, or kSeenSlot + its slot once saved
  };
  static constexpr uint32_t kSeenSlot = uint32_t(1) << 31;
  static constexpr uint32_t kStampLimit = uint32_t(1) << 26;
  std::vector<Seen> seen;
  uint32_t stamp = 0;
  // Starts a new stamp, forgetting every entry of the table.
  void next_stamp();

  void clear();
};

// Appends the decoded root of `data` to `out`; on error `out` is left with
// partial content and must be cleared before reuse.
CodecResult<void> decode_node_flat(base::ByteView data, FlatNodes& out);

// The other direction: nodes read from JavaScript objects. Strings are UTF-16
// code units (a lone surrogate is written as U+FFFD, as the runtime's own
// UTF-8 conversion does), lengths in `shape` count units of `text`, and
// shape[0] is the number of roots. Per node the shape is as for FlatNodes,
// except that Bytes content is 2 followed by an index into `bytes`, and
// kind 4 marks a non-empty children list below the depth limit that was not
// read (it encodes as a child one level too deep). Attributes may come in
// any order, with repeated keys; they are sorted by their UTF-8 bytes and
// the last of each key wins.
struct FlatInput {
  const char16_t* text = nullptr;
  size_t text_len = 0;
  const uint32_t* shape = nullptr;
  size_t shape_len = 0;
  std::vector<base::ByteView> bytes;
};

// Encodes the roots of a FlatInput one by one, with the checks, errors and
// output of encode_node. A shape that does not describe whole nodes fails
// with UnexpectedEof (it never reads outside the arrays).
class FlatEncoder {
 public:
  explicit FlatEncoder(const FlatInput& in) : in_(in) {}
  uint32_t roots() const { return in_.shape_len ? in_.shape[0] : 0; }
  CodecResult<base::Bytes> next(bool compress);
  // The payload size (marker included, before compression) of the last root
  // that next() encoded.
  uint64_t payload_size() const { return total_; }

 private:
  struct Attr {
    std::string k, v;
  };
  struct Rec {
    uint32_t at, n;
  };
  bool take(uint32_t& v);
  bool take_len(uint32_t& n);  // a string's length, within the text left
  bool take_str(std::string& out);
  uint8_t* room(size_t n);
  bool write_str(uint32_t n);
  void write_raw(const void* p, size_t n);
  size_t sort_written_attrs(size_t from, uint32_t na);
  // The steps report success as a bool; the failure is kept in fail_.
  enum Fail : uint8_t { kEof, kTooLarge, kDepth, kCount };
  bool failed(Fail f) {
    fail_ = f;
    return false;
  }
  static CodecError error_of(Fail f);
  bool enter(unsigned depth);
  bool take_bytes(base::ByteView& b);
  // Within the size limit: written as read.
  bool node(unsigned depth);
  bool write_attrs(size_t& unique);
  bool write_content(uint32_t kind, unsigned depth);
  // Past it: read and checked in the same order, only counted.
  bool node_counted(unsigned depth);
  bool read_head(size_t& unique);
  size_t sort_read_attrs(uint32_t na);
  bool count_head(size_t unique);
  bool count_content(uint32_t kind, unsigned depth);

  const FlatInput& in_;
  size_t p_ = 1;  // into shape
  size_t o_ = 0;  // into text
  unsigned count_ = 0;
  Fail fail_ = kEof;
  base::Bytes out_;  // out_[0, w_) is written
  size_t w_ = 0;
  uint64_t total_ = 0;     // bytes the payload would take, written or not
  base::Bytes sort_copy_;  // scratch of sort_written_attrs
  std::vector<Rec> sort_recs_;
  std::vector<Attr> attrs_;  // scratch, reused across nodes
  std::string tag_, text_;   // scratch, reused across nodes
};

// The trees a FlatNodes describes (the reading a consumer does), for checks.
std::vector<BinaryNode> nodes_from_flat(const FlatNodes& flat);

}  // namespace vevod_engine

/*
 * Converts node trees to JSON text and back, and turns encoded nodes into JSON without building a
 * tree. Two writers give the same text shape: append_node walks a finished tree, while JsonSink is
 * driven by NodeReader as it decodes, and both share append_attrs and append_bytes. Reading is
 * recursive descent over one JsonReader: read_node passes its parts to read_attrs and
 * read_content, and child nodes lead back to read_node. The first failure travels up as a message
 * and ends the whole read.
 */
#include "vevod/node_json.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "vevod/node_codec_reader.h"

namespace vevod_engine {

namespace {

using base::JsonReader;
using Status = base::Result<void, std::string>;

// "0," .. "255," for the byte arrays of Bytes content.
struct ByteTexts {
  // Four chars hold the longest entry, "255,". The matching len tells how many of them count: 2
  // for "7,", 3 for "42,", 4 for "255,".
  std::array<char, 4> text[256];
  uint8_t len[256];
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      std::string s = std::to_string(i) + ",";
      len[i] = static_cast<uint8_t>(s.size());
      for (size_t j = 0; j < s.size(); ++j) text[i][j] = s[j];
    }
  }
};
const ByteTexts kByteTexts;

// Writes through a raw pointer, so the reserve must cover the worst case: four chars per byte plus
// the two brackets. set_pos then tells `out` how far the text really goes.
void append_bytes(base::JsonOut& out, base::ByteView b) {
  out.reserve(b.size() * 4 + 2);
  char* p = out.pos();
  *p++ = '[';
  for (uint8_t c : b) {
    // Copies a fixed four chars and advances only by the real length, so the next entry overwrites
    // the surplus. Even after the last byte the copy ends within the reserved room.
    std::memcpy(p, kByteTexts.text[c].data(), 4);
    p += kByteTexts.len[c];
  }
  // Bytes {7, 255} give "[7,255," here; stepping back lets the bracket replace the comma. With no
  // bytes there is no comma, and a step back would eat the opening bracket.
  if (!b.empty()) --p;  // the last comma
  *p++ = ']';
  out.set_pos(p);
}

// The attributes member and the start of the content member, for any range
// of (key, value) pairs in key order.
template <typename Attrs>
void append_attrs(base::JsonOut& out, const Attrs& attrs) {
  out.lit(",\"attrs\":{");
  bool first = true;
  for (const auto& [k, v] : attrs) {
    if (!first) out.put(',');
    first = false;
    base::append_json_string(out, k);
    out.put(':');
    base::append_json_string(out, v);
  }
  // Stops with the content member open: the caller must write its object and then close the node
  // as well.
  out.lit("},\"content\":");
}

// Recurses once per tree level. The Empty case closes its own braces and returns; the other kinds
// break out to the shared closing at the end.
void append_node(base::JsonOut& out, const BinaryNode& node) {
  out.lit("{\"tag\":");
  base::append_json_string(out, node.tag);
  append_attrs(out, node.attrs);
  switch (content_kind(node.content)) {
    case ContentKind::Empty:
      out.lit("{\"type\":\"Empty\"}}");
      return;
    case ContentKind::Text:
      out.lit("{\"type\":\"Text\",\"value\":");
      base::append_json_string(out, std::get<std::string>(node.content));
      break;
    case ContentKind::Bytes:
      out.lit("{\"type\":\"Bytes\",\"value\":");
      append_bytes(out, std::get<base::Bytes>(node.content));
      break;
    case ContentKind::Children: {
      out.lit("{\"type\":\"Children\",\"value\":[");
      bool first_child = true;
      for (const auto& c : std::get<NodeChildren>(node.content)) {
        if (!first_child) out.put(',');
        first_child = false;
        append_node(out, c);
      }
      out.put(']');
      break;
    }
  }
  // One brace for the content object, one for the node.
  out.lit("}}");
}

// Writes JSON as the decoder reads, without building the tree.
struct JsonSink {
  explicit JsonSink(std::string& s) : out(s) {}

  base::JsonOut out;
  // Attributes of the node being read, held as views until end_attrs writes them. One buffer
  // serves all nodes, because a node's attributes are written before its children begin.
  AttrViews attrs;
  std::vector<bool> first_child;  // per open children list

  // The top of first_child belongs to the innermost open list, so it decides whether a comma is
  // due. The root has no list open and gets none.
  void begin_node(std::string_view tag) {
    if (!first_child.empty()) {
      if (!first_child.back()) out.put(',');
      first_child.back() = false;
    }
    out.lit("{\"tag\":");
    base::append_json_string(out, tag);
    attrs.clear();
  }
  void attr(std::string_view k, std::string_view v) { attrs.add(k, v); }
  void end_attrs() { append_attrs(out, attrs.sorted()); }
  void empty() { out.lit("{\"type\":\"Empty\"}}"); }
  void text(std::string_view t) {
    out.lit("{\"type\":\"Text\",\"value\":");
    base::append_json_string(out, t);
    out.lit("}}");
  }
  void bytes(base::ByteView b) {
    out.lit("{\"type\":\"Bytes\",\"value\":");
    append_bytes(out, b);
    out.lit("}}");
  }
  // The child count goes unused, since commas are placed as the children arrive.
  void begin_children(uint32_t) {
    out.lit("{\"type\":\"Children\",\"value\":[");
    first_child.push_back(true);
  }
  void end_children() {
    first_child.pop_back();
    out.lit("]}}");
  }
};

// Order matters in these three tables: read_fields and read_variant_name report a position, and
// the readers below branch on that number.
constexpr std::string_view kNodeFields[] = {"tag", "attrs", "content"};
constexpr std::string_view kContentFields[] = {"type", "value"};
constexpr std::string_view kContentTypes[] = {"Empty", "Text", "Bytes", "Children"};

// Declared ahead because the readers are mutually recursive: read_node, read_content,
// read_payload, read_children, and read_node again.
Status read_node(JsonReader& r, BinaryNode& node);

Status read_attrs(JsonReader& r, NodeAttrs& attrs) {
  BASE_TRY(r.begin_object("a map"));
  std::string_view key;
  while (r.next_key(key)) {
    // Takes a copy before the value is read, so the key does not rely on its view outlasting the
    // next read.
    std::string k(key);
    BASE_ASSIGN_OR_RETURN(std::string_view v, r.read_string("a string"));
    attrs.set(std::move(k), std::string(v));
  }
  return {};
}

// The text of a validated array holding only plain integers 0..255, read
// without the reader's per-token bookkeeping. False for anything else (the
// caller then reads it token by token, which also names any fault).
bool scan_byte_array(std::string_view t, base::Bytes& out) {
  // Needs at least the two brackets, or the size arithmetic fails. For "[1, 20]" n is 6, the index
  // of the closing bracket, and the scan succeeds on reaching it.
  size_t i = 1, n = t.size() - 1;  // inside the brackets
  auto ws = [&] {
    while (i < n && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  };
  ws();
  if (i == n) return true;
  while (true) {
    if (i >= n || t[i] < '0' || t[i] > '9') return false;
    unsigned v = 0, digits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + unsigned(t[i] - '0');
      // Three digits at most keep v at 999 or below, so it cannot overflow before the range check.
      if (++digits > 3) return false;
      ++i;
    }
    // A lone "0" passes, but "07" has two digits starting with a zero and is refused.
    if (v > 255 || (digits > 1 && t[i - digits] == '0')) return false;
    out.push_back(static_cast<uint8_t>(v));
    ws();
    if (i == n) return true;
    if (t[i] != ',') return false;
    ++i;
    ws();
  }
}

Status read_bytes(JsonReader& r, base::Bytes& out) {
  if (r.peek() == base::JsonKind::Array) {
    // Marked before raw_value moves the reader past the array, so the slow path can start again
    // from the bracket.
    base::JsonMark start = r.mark();
    std::string_view raw = r.raw_value();
    if (raw.size() >= 2 && scan_byte_array(raw, out)) return {};
    // A failed scan may already have stored bytes: "[1,2,300]" leaves 1 and 2, which the second
    // reading would otherwise add again.
    out.clear();
    r.rewind(start);
  }
  BASE_TRY(r.begin_array("a sequence"));
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(uint64_t v, r.read_u64("u8"));
    if (v > 255) {
      base::JsonNumber n;
      n.u = v;
      return base::err(r.invalid_value(n, "u8"));
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return {};
}

Status read_children(JsonReader& r, NodeChildren& out) {
  BASE_TRY(r.begin_array("a sequence"));
  while (r.next_element()) {
    // The child is filled in place. Reading it grows only its own content, so the reference to the
    // last element stays valid throughout the recursion.
    out.emplace_back();
    BASE_TRY(read_node(r, out.back()));
  }
  return {};
}

// `type` is an index into kContentTypes, with Children as the default case. Empty accepts only
// null here and leaves `content` to read_content.
Status read_payload(JsonReader& r, size_t type, NodeContent& content) {
  switch (type) {
    case 0:
      return r.read_null("unit");
    case 1: {
      BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string("a string"));
      content = std::string(s);
      return {};
    }
    case 2: {
      base::Bytes b;
      BASE_TRY(read_bytes(r, b));
      content = std::move(b);
      return {};
    }
    default: {
      NodeChildren cs;
      BASE_TRY(read_children(r, cs));
      content = std::move(cs);
      return {};
    }
  }
}

// {"type": ..., "value": ...} in either order: a value met before its type
// is skipped, and read again once the type is known.
Status read_content(JsonReader& r, NodeContent& content) {
  std::optional<size_t> type;
  std::optional<base::JsonMark> early_value;
  bool has_value = false;
  // The mask has one bit per field: 0b01 demands "type" alone, which is why *type can be read once
  // this succeeds. Whether "value" may be absent depends on the type and is checked afterwards.
  auto seen = r.read_fields(
      base::JsonFields{kContentFields, 0b01, false},
      [&](size_t i) -> Status {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(size_t t, r.read_variant_name(kContentTypes, "variant identifier"));
          type = t;
          return {};
        }
        has_value = true;
        if (type) return read_payload(r, *type, content);
        early_value = r.mark();
        r.skip();
        return {};
      },
      "a map");
  if (!seen.ok()) return base::err(std::move(seen).error());
  if (!has_value) {
    if (*type != 0) return base::err(r.error("missing field `value`"));
    content = EmptyContent{};
    return {};
  }
  if (early_value) {
    // For {"value":"x","type":"Text"} the reader is now past the object. It goes back to "x",
    // reads it as Text, then returns here so that the caller carries on after the object.
    base::JsonMark end = r.mark();
    r.rewind(*early_value);
    BASE_TRY(read_payload(r, *type, content));
    r.rewind(end);
  }
  if (*type == 0) content = EmptyContent{};
  return {};
}

// The positional form, [tag, attrs, content]. A fourth element is refused before it is read, so
// longer arrays also report length 4; ["a",{}] reports length 2.
Status read_node_array(JsonReader& r, BinaryNode& node) {
  BASE_TRY(r.begin_array());
  size_t n = 0;
  while (r.next_element()) {
    switch (n) {
      case 0: {
        BASE_ASSIGN_OR_RETURN(std::string_view tag, r.read_string("a string"));
        node.tag.assign(tag);
        break;
      }
      case 1:
        BASE_TRY(read_attrs(r, node.attrs));
        break;
      case 2:
        BASE_TRY(read_content(r, node.content));
        break;
      default:
        return base::err(r.error("invalid length 4, expected struct BinaryNode with 3 elements"));
    }
    ++n;
  }
  if (n < 3)
    return base::err(r.error("invalid length " + std::to_string(n) +
                             ", expected struct BinaryNode with 3 elements"));
  return {};
}

Status read_node(JsonReader& r, BinaryNode& node) {
  base::JsonKind kind = r.peek();
  if (kind == base::JsonKind::Array) return read_node_array(r, node);
  if (kind != base::JsonKind::Object) return base::err(r.invalid_type("struct BinaryNode"));
  auto seen = r.read_fields(base::JsonFields{kNodeFields, 0b111, false}, [&](size_t i) -> Status {
    if (i == 0) {
      BASE_ASSIGN_OR_RETURN(std::string_view tag, r.read_string("a string"));
      node.tag.assign(tag);
      return {};
    }
    if (i == 1) return read_attrs(r, node.attrs);
    return read_content(r, node.content);
  });
  if (!seen.ok()) return base::err(std::move(seen).error());
  return {};
}

}  // namespace

void append_node_json(std::string& out, const BinaryNode& node) {
  base::JsonOut o(out);
  append_node(o, node);
}

std::string node_to_json(const BinaryNode& node) {
  std::string out;
  append_node_json(out, node);
  return out;
}

std::string nodes_to_json(const std::vector<BinaryNode>& nodes) {
  std::string out;
  base::JsonOut o(out);
  o.put('[');
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) o.put(',');
    append_node(o, nodes[i]);
  }
  o.put(']');
  // Commits by hand because `o` is destroyed only after the return value has been formed from
  // `out`. node_to_json needs no such step: its writer ends inside append_node_json.
  o.commit();
  return out;
}

CodecResult<void> append_decoded_node_json(base::ByteView data, std::string& out) {
  // Declared before the payload view, which may point into it, and kept alive until the reader is
  // done.
  base::Bytes storage;
  BASE_ASSIGN_OR_RETURN(base::ByteView payload, node_payload(data, storage));
  JsonSink sink(out);
  // About the text of a tree of short strings; larger texts grow.
  sink.out.reserve(payload.size() + payload.size() / 2);
  NodeReader<JsonSink> reader(payload, sink);
  return reader.read_root();  // the sink's JsonOut commits on the way out
}

base::Result<BinaryNode, std::string> node_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  BinaryNode node;
  BASE_TRY(read_node(r, node));
  return node;
}

base::Result<std::vector<BinaryNode>, std::string> nodes_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  std::vector<BinaryNode> nodes;
  BASE_TRY(r.begin_array("a sequence"));
  while (r.next_element()) {
    // Read in place like a child node; one bad node fails the whole batch, and no partial list is
    // returned.
    nodes.emplace_back();
    BASE_TRY(read_node(r, nodes.back()));
  }
  return nodes;
}

}  // namespace vevod_engine

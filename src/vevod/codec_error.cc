/*
 * Builds the text of a codec error from its kind, taking the limits from the constants so that the
 * wording follows them when they change.
 */
#include "vevod/codec_error.h"

#include "vevod/node_codec.h"

namespace vevod_engine {

std::string CodecError::message() const {
  switch (kind) {
    case Kind::PacketTooLarge:
      return "Packet exceeds maximum size (" + std::to_string(MAX_PACKET_SIZE) + " bytes)";
    case Kind::DepthExceeded:
      return "Node depth exceeds maximum (" + std::to_string(MAX_NODE_DEPTH) + ")";
    case Kind::NodeCountExceeded:
      return "Node count exceeds maximum (" + std::to_string(MAX_NODE_COUNT) + ")";
    case Kind::UnexpectedEof:
      return "Unexpected EOF in binary node";
    case Kind::InvalidUtf8:
      return "Invalid UTF-8 string in binary node";
    case Kind::Compression:
      return "Compression error: " + detail;
  }
  // Reached only if kind holds none of the listed values; a new kind needs its own case above.
  return "Unexpected EOF in binary node";
}

}  // namespace vevod_engine

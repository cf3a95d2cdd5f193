// CodecError: the error of the binary node wire codec. Its message() is the
// exact text the codec exports throw.
#pragma once

#include <string>

namespace vevod_engine {

struct CodecError {
  enum class Kind {
    PacketTooLarge,
    DepthExceeded,
    NodeCountExceeded,
    UnexpectedEof,
    InvalidUtf8,
    Compression
  };

  Kind kind;
  std::string detail;  // Compression only: the compressor's or decompressor's text

  static CodecError packet_too_large() { return {Kind::PacketTooLarge, {}}; }
  static CodecError depth_exceeded() { return {Kind::DepthExceeded, {}}; }
  static CodecError node_count_exceeded() { return {Kind::NodeCountExceeded, {}}; }
  static CodecError unexpected_eof() { return {Kind::UnexpectedEof, {}}; }
  static CodecError invalid_utf8() { return {Kind::InvalidUtf8, {}}; }
  static CodecError compression(std::string text) { return {Kind::Compression, std::move(text)}; }

  std::string message() const;
  bool operator==(const CodecError&) const = default;
};

}  // namespace vevod_engine

// zlib-format compression for the codec. libdeflate does the work in one
// pass; it cannot tell a corrupt stream from a truncated one, so only on
// that failure path zlib's streaming inflate runs again to classify it.
#include <libdeflate.h>
#include <zlib.h>

#include <memory>

#include "vevod/node_codec.h"
#include "vevod/node_codec_small_deflate.h"

namespace vevod_engine {

namespace {

constexpr size_t kInflateCap = MAX_PACKET_SIZE + 1;

// Payloads up to this size go through the small-input compressor, which is
// faster than libdeflate's per-call set-up there (see bench/codec).
constexpr size_t kSmallDeflateLimit = 1024;
static_assert(kSmallDeflateLimit <= kSmallDeflateMax);

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor and decompressor per thread: allocating them costs far
// more than compressing a small node.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(1));
  return c.get();
}
libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

// Streams the input through zlib's inflate, keeping at most kInflateCap
// bytes of output. Used when libdeflate reported bad data, to say whether
// the stream is corrupt or merely ends early (and to take its output if
// zlib accepts the stream after all).
CodecResult<base::Bytes> inflate_with_zlib(base::ByteView stream) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::err(CodecError::compression("inflate init failed"));
  base::Bytes out;
  uint8_t chunk[16384];
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(chunk) - zs.avail_out;
    size_t room = kInflateCap - out.size();
    out.insert(out.end(), chunk, chunk + (produced < room ? produced : room));
    if (out.size() >= kInflateCap) break;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    break;  // an error, or no progress possible (Z_BUF_ERROR)
  }
  inflateEnd(&zs);
  if (out.size() >= kInflateCap) return base::err(CodecError::packet_too_large());
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return base::err(CodecError::compression("incomplete deflate stream"));
  return base::err(CodecError::compression("corrupt deflate stream"));
}

}  // namespace

CodecResult<base::Bytes> inflate_payload(base::ByteView stream) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return base::err(CodecError::compression("out of memory"));
  // Guess the output size and grow geometrically up to the cap.
  size_t cap = stream.size() * 4 + 256;
  if (cap > kInflateCap) cap = kInflateCap;
  base::Bytes out;
  while (true) {
    out.resize(cap);
    size_t in_used = 0, out_len = 0;
    libdeflate_result r = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(),
                                                        cap, &in_used, &out_len);
    if (r == LIBDEFLATE_SUCCESS) {
      if (out_len > MAX_PACKET_SIZE) return base::err(CodecError::packet_too_large());
      out.resize(out_len);
      return out;
    }
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (cap >= kInflateCap) return base::err(CodecError::packet_too_large());
      cap = cap * 4 < kInflateCap ? cap * 4 : kInflateCap;
      continue;
    }
    return inflate_with_zlib(stream);
  }
}

CodecResult<base::Bytes> deflate_payload(base::ByteView payload, uint8_t prefix_byte) {
  if (payload.size() <= kSmallDeflateLimit) {
    base::Bytes out(1 + small_zlib_bound(payload.size()));
    out[0] = prefix_byte;
    out.resize(1 + small_zlib_compress(payload.data(), payload.size(), out.data() + 1));
    return out;
  }
  libdeflate_compressor* c = compressor();
  if (c == nullptr) return base::err(CodecError::compression("out of memory"));
  size_t bound = libdeflate_zlib_compress_bound(c, payload.size());
  base::Bytes out(1 + bound);
  out[0] = prefix_byte;
  size_t n = libdeflate_zlib_compress(c, payload.data(), payload.size(), out.data() + 1, bound);
  if (n == 0) return base::err(CodecError::compression("compressed data exceeds its bound"));
  out.resize(1 + n);
  return out;
}

}  // namespace vevod_engine

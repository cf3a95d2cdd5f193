// Compressing arbitrary bytes with the small-input compressor: the stream
// stays within its bound and inflates back to the input through zlib and
// libdeflate alike, and the codec's compression (which picks a compressor
// by size) round-trips through the codec's own inflation.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "vevod/node_codec.h"
#include "vevod/node_codec_small_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vevod_engine;
  size_t n = size < kSmallDeflateMax ? size : kSmallDeflateMax;
  base::Bytes input(data, data + n);
  // Exactly the bound, so ASan catches a write past it.
  base::Bytes stream(small_zlib_bound(n));
  size_t len = small_zlib_compress(input.data(), n, stream.data());
  if (len > stream.size() || len > 2 + 5 + n + 4) abort();
  stream.resize(len);

  base::Bytes z(n + 1);
  uLongf zn = z.size();
  uLong used = len;
  if (uncompress2(z.data(), &zn, stream.data(), &used) != Z_OK || used != len || zn != n ||
      (n > 0 && std::memcmp(z.data(), input.data(), n) != 0))
    abort();

  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  base::Bytes l(n + 1);
  size_t in_used = 0, out_len = 0;
  if (libdeflate_zlib_decompress_ex(d, stream.data(), len, l.data(), l.size(), &in_used,
                                    &out_len) != LIBDEFLATE_SUCCESS ||
      in_used != len || out_len != n || (n > 0 && std::memcmp(l.data(), input.data(), n) != 0))
    abort();

  base::Bytes whole(data, data + size);
  auto packed = deflate_payload(whole, FLAG_COMPRESSED);
  if (!packed.ok() || (*packed)[0] != FLAG_COMPRESSED) abort();
  auto back = inflate_payload(base::ByteView(packed->data() + 1, packed->size() - 1));
  if (!back.ok() || *back != whole) abort();
  return 0;
}

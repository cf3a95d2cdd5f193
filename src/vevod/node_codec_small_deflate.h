// A zlib-format compressor for small payloads (a few KB, the size of most
// nodes), where a general compressor spends most of its time on per-call
// set-up: clearing a large hash table and building Huffman codes. This one
// clears a table sized to the input and uses the fixed Huffman code, so its
// cost follows the input's length. The output is one deflate block, fixed
// Huffman or stored (whichever is shorter), between the zlib header of the
// fastest level and the Adler-32 of the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vevod_engine {

// Largest input small_zlib_compress takes. Its distances then need at most
// 12 extra bits, so no match costs more bits than the literals it replaces.
inline constexpr size_t kSmallDeflateMax = 16384;

// Room small_zlib_compress needs for `n` input bytes.
constexpr size_t small_zlib_bound(size_t n) {
  return 2 + 5 + n + n / 8 + 16 + 4;
}

// Writes the zlib stream of in[0, n) to `out`, which has small_zlib_bound(n)
// bytes of room, and returns its length. n <= kSmallDeflateMax.
size_t small_zlib_compress(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace vevod_engine

#include "vevod/noise_frame.h"

#include <cstring>

namespace vevod_engine {

base::Result<size_t, CipherError> noise_frame_size(size_t payload_size, size_t header_size) {
  if (payload_size > kMaxNoiseFramePayload)
    return base::err(CipherError(CipherError::Code::FrameTooLong));
  return header_size + 3 + payload_size;
}

void write_noise_frame(base::ByteView payload, std::optional<base::ByteView> header, uint8_t* out) {
  if (header && !header->empty()) {
    std::memcpy(out, header->data(), header->size());
    out += header->size();
  }
  size_t n = payload.size();
  // Most significant byte first: 300 is written as 00 01 2C.
  out[0] = uint8_t(n >> 16);
  out[1] = uint8_t(n >> 8);
  out[2] = uint8_t(n);
  // An empty payload may have a null pointer, which memcpy must not receive.
  if (n != 0) std::memcpy(out + 3, payload.data(), n);
}

base::Result<base::Bytes, CipherError> encode_noise_frame(base::ByteView payload,
                                                          std::optional<base::ByteView> header) {
  BASE_ASSIGN_OR_RETURN(size_t size, noise_frame_size(payload.size(), header ? header->size() : 0));
  base::Bytes out(size);
  write_noise_frame(payload, header, out.data());
  return out;
}

}  // namespace vevod_engine

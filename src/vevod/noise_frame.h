// Transport frames: the optional introductory header (copied as given), the
// payload length as 3 big-endian bytes, then the payload.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "vevod/cipher_error.h"

namespace vevod_engine {

inline constexpr size_t kMaxNoiseFramePayload = 0xFFFFFF;

// Size of the frame, or FrameTooLong for a payload above 16777215 bytes.
base::Result<size_t, CipherError> noise_frame_size(size_t payload_size, size_t header_size);
// Writes the frame into `out`, which holds noise_frame_size(...) bytes.
void write_noise_frame(base::ByteView payload, std::optional<base::ByteView> header, uint8_t* out);
// The frame in one buffer of exactly its size.
base::Result<base::Bytes, CipherError> encode_noise_frame(base::ByteView payload,
                                                          std::optional<base::ByteView> header);

}  // namespace vevod_engine

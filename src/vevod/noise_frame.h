// Transport frames: the optional introductory header (copied as given), the
// payload length as 3 big-endian bytes, then the payload.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace vevod_engine {

inline constexpr size_t kMaxNoiseFramePayload = 0xFFFFFF;
inline constexpr const char* kNoiseFrameTooLong = "Noise frame exceeds 3-byte length limit";

// Size of the frame, or kNoiseFrameTooLong for a payload above 16777215 bytes.
base::Result<size_t, std::string> noise_frame_size(size_t payload_size, size_t header_size);
// Writes the frame into `out`, which holds noise_frame_size(...) bytes.
void write_noise_frame(base::ByteView payload, std::optional<base::ByteView> header, uint8_t* out);
// The frame in one buffer of exactly its size.
base::Result<base::Bytes, std::string> encode_noise_frame(base::ByteView payload,
                                                          std::optional<base::ByteView> header);

}  // namespace vevod_engine

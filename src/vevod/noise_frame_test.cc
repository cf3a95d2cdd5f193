// Transport frame layout and the 3-byte length limit.
#include "vevod/noise_frame.h"

#include <gtest/gtest.h>

namespace vevod_engine {
namespace {

// Checks the three parts of a frame in order, starting with an empty payload, which still yields
// its three length bytes.
TEST(NoiseFrame, Layout) {
  auto empty = encode_noise_frame({}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (base::Bytes{0, 0, 0}));

  base::Bytes payload(300);
  // The values wrap after 255, so a shifted or cut payload would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  base::Bytes header = {'W', 'A', 6, 3};
  auto framed = encode_noise_frame(payload, base::ByteView(header));
  ASSERT_TRUE(framed.ok());
  ASSERT_EQ(framed->size(), 4u + 3 + 300);
  // The header comes first, and 300 = 0x012C then fills the three length bytes as 00 01 2C.
  EXPECT_EQ(base::Bytes(framed->begin(), framed->begin() + 7),
            (base::Bytes{'W', 'A', 6, 3, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(base::Bytes(framed->begin() + 7, framed->end()), payload);

  // An empty header is the same as none.
  auto no_header = encode_noise_frame(payload, base::ByteView());
  ASSERT_TRUE(no_header.ok());
  EXPECT_EQ(no_header->size(), 303u);
}

TEST(NoiseFrame, LengthLimit) {
  base::Bytes biggest(kMaxNoiseFramePayload, 0xAB);
  auto ok = encode_noise_frame(biggest, std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0], 0xFF);
  EXPECT_EQ((*ok)[1], 0xFF);
  EXPECT_EQ((*ok)[2], 0xFF);
  EXPECT_EQ(ok->size(), kMaxNoiseFramePayload + 3);

  auto size = noise_frame_size(kMaxNoiseFramePayload + 1, 0);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().code, CipherError::Code::FrameTooLong);
  EXPECT_EQ(size.error().message(), "Noise frame exceeds 3-byte length limit");
  biggest.push_back(0);
  auto too_big = encode_noise_frame(biggest, std::nullopt);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().code, CipherError::Code::FrameTooLong);
  EXPECT_EQ(too_big.error().message(), "Noise frame exceeds 3-byte length limit");
}

}  // namespace
}  // namespace vevod_engine

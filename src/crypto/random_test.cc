// The buffered random source: every draw is fresh generator output, across
// block refills and across fork().
#include "crypto/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

namespace vevod_engine::crypto {
namespace {

using Nonce = std::array<uint8_t, 12>;

TEST(RandomBuffer, DrawsNeverRepeatAcrossRefills) {
  // Nonce-sized draws over several blocks, plus draws that straddle a block
  // end and one larger than a block: a position or refill mistake would hand
  // out bytes twice (or zeros).
  RandomBuffer rb;
  std::set<Nonce> seen;
  for (size_t i = 0; i < 3 * RandomBuffer::kBlock / 12 + 5; ++i) {
    Nonce n;
    rb.fill(n);
    ASSERT_TRUE(seen.insert(n).second) << "draw " << i;
  }
  std::vector<uint8_t> big(RandomBuffer::kBlock + 100);
  rb.fill(big);
  for (size_t at = 0; at + 12 <= big.size(); at += 12) {
    Nonce n;
    std::copy_n(big.begin() + long(at), 12, n.begin());
    ASSERT_TRUE(seen.insert(n).second) << "offset " << at;
  }
  std::vector<uint8_t> none;
  rb.fill(none);  // an empty draw is fine
}

TEST(RandomBuffer, ForkedChildDoesNotReuseTheInheritedBuffer) {
  RandomBuffer rb;
  Nonce first;
  rb.fill(first);  // the buffer now holds unused bytes the child inherits
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Nonce n;
    rb.fill(n);
    ssize_t w = write(fds[1], n.data(), n.size());
    _exit(w == ssize_t(n.size()) ? 0 : 1);
  }
  close(fds[1]);
  Nonce parent, child{};
  rb.fill(parent);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), ssize_t(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
  EXPECT_NE(first, child);
}

}  // namespace
}  // namespace vevod_engine::crypto

// Base64 decoding of arbitrary text: never crashes, and whatever decodes
// re-encodes to text that decodes to the same bytes.
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = base::decode_b64(text);
  if (r.ok()) {
    auto again = base::decode_b64(base::encode_b64(*r));
    if (!again.ok() || *again != *r) abort();
  }
  return 0;
}

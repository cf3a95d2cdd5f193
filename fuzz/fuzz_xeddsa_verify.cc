// Signature checking of arbitrary keys, messages and signatures never
// crashes; and a signature made with a key taken from the input verifies
// under its public key, and stops verifying once its message changes.
#include <cstdlib>
#include <cstring>

#include "crypto/x25519.h"
#include "crypto/xeddsa.h"

using namespace vevod_engine::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (size >= 96) {
    (void)xeddsa_verify(in.subspan(0, 32), in.subspan(96), in.subspan(32, 64));
  } else {
    (void)xeddsa_verify(in.subspan(0, size / 2), in, in.subspan(size / 2));
  }
  if (size >= 32) {
    Key32 priv;
    std::memcpy(priv.data(), data, 32);
    Key32 pub = x25519_public_key(priv);
    base::ByteView msg = in.subspan(32);
    Signature sig = xeddsa_sign(priv, msg);
    if (!xeddsa_verify(pub, msg, sig)) abort();
    base::Bytes other(msg.begin(), msg.end());
    other.push_back(0x5a);
    if (xeddsa_verify(pub, other, sig)) abort();
  }
  return 0;
}

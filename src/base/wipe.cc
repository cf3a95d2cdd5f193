/*
 * Zeroes memory with explicit_bzero; null pointers and zero lengths do nothing.
 */
#include "base/wipe.h"

#include <string.h>

namespace base {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace base

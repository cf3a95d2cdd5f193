// The process-wide handle counter shared by store and Noise handles.
//
// next_id hands out 1, 2, 3, ... wrapping modulo 2^32. Every handed-out value
// stays registered as live until release_id, so once the counter has wrapped
// it skips values still in use by either table instead of reusing them. The
// live set is guarded by the counter's own mutex: callers never hold a table
// mutex while calling either function.
#pragma once

#include <cstdint>

namespace addon {

uint32_t next_id();
void release_id(uint32_t id);

// Test seam: the value the next call to next_id considers first.
void set_next_handle_for_test(uint32_t value);

}  // namespace addon

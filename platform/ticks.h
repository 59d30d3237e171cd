// Millisecond tick count and sleeping, for time-outs measured by the caller.
#pragma once

#include <cstdint>

#include "platform/windows_types.h"

// Milliseconds since an arbitrary start, from a monotonic clock; wraps at 2^32.
DWORD GetTickCount();

// Blocks the calling thread for at least `milliseconds`.
void Sleep(DWORD milliseconds);

namespace larkpost {

// Milliseconds on the same monotonic clock, without the wrap: for deadlines
// that a signal's interruption must not move.
int64_t MonotonicMs();

}  // namespace larkpost

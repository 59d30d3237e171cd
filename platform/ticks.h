// Millisecond tick count and sleeping, for time-outs measured by the caller.
#pragma once

#include "platform/windows_types.h"

// Milliseconds since an arbitrary start, from a monotonic clock; wraps at 2^32.
DWORD GetTickCount();

// Blocks the calling thread for at least `milliseconds`.
void Sleep(DWORD milliseconds);

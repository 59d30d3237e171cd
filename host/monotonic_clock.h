// The host's clocks for deadlines and durations: monotonic, so a change of
// the wall clock moves no time-out. Any thread.
#pragma once

#include <cstdint>

namespace larkpost {

// Milliseconds, coarse (a few ms): for deadlines that sweepers check.
int64_t CoarseMonotonicMs();
// Microseconds: for the durations the access log shows.
int64_t MonotonicUs();

}  // namespace larkpost

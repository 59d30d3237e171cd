/*
 * Folds the kernel's monotonic seconds and nanoseconds into one integer, dropping the remainder: 2
 * s and 5700000 ns give 2005 ms.
 */
#include "host/monotonic_clock.h"

#include <time.h>

namespace larkpost {

int64_t CoarseMonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t MonotonicUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace larkpost

/*
 * Adds each reported error to one atomic counter and lets one thread per interval write a warning
 * to stderr, while the reader drains the counter by swapping it with zero.
 */
#include "gateway/shared_state/shared_state_errors.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace larkpost {
namespace {

std::atomic<uint64_t> g_errors{0};
// One interval in the past, so the first error warns even when the steady clock reads near 0: 5 -
// (-60000) is not below 60000.
std::atomic<int64_t> g_lastWarningMs{-kSharedStateWarningIntervalMs};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CountSharedStateError(std::string_view what) {
    g_errors.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = SteadyMs();
    int64_t last = g_lastWarningMs.load(std::memory_order_relaxed);
    // Of several threads that read the same last time, the one whose exchange succeeds writes; the
    // others return, their errors already counted.
    if (now - last < kSharedStateWarningIntervalMs ||
        !g_lastWarningMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return;
    }
    const std::string line = "larkpost: warning: shared state: " + std::string(what) +
                             " (further errors this minute are counted, not written)\n";
    std::fputs(line.c_str(), stderr);
}

uint64_t TakeSharedStateErrors() {
    return g_errors.exchange(0, std::memory_order_relaxed);
}

}  // namespace larkpost

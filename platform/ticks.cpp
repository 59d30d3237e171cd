/*
 * Both functions that tell time read steady_clock, so setting the system clock moves neither;
 * GetTickCount keeps the low 32 bits of MonotonicMs.
 */
#include "platform/ticks.h"

#include <chrono>
#include <thread>

DWORD GetTickCount() {
    return static_cast<DWORD>(static_cast<std::uint64_t>(larkpost::MonotonicMs()));
}

int64_t larkpost::MonotonicMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

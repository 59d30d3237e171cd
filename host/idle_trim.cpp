/*
 * Signals once when load stops, judging from periodic samples of the request counts.
 */
#include "host/idle_trim.h"

namespace larkpost {

bool IdleTrim::Tick(size_t in_flight, uint64_t requests_run, int64_t now_ms) {
    // The changed count catches a request that began and ended between two ticks.
    if (in_flight > 0 || requests_run != m_seen) {
        m_seen = requests_run;
        m_busy_ms = now_ms;
        m_worked = true;
        return false;
    }
    if (m_worked && now_ms - m_busy_ms >= kIdleBeforeTrimMs) {
        m_worked = false;
        return true;
    }
    return false;
}

}  // namespace larkpost

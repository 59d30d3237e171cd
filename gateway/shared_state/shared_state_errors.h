// The count of shared-state errors (a call to the shared store that failed
// and fell back as shared-state-down says), for the host's metrics, and the
// warning line they give, at most one a minute. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkpost {

constexpr int64_t kSharedStateWarningIntervalMs = 60 * 1000;

// Counts one error; writes "larkpost: warning: ..." with `what` to stderr
// unless a warning went out within the last kSharedStateWarningIntervalMs.
void CountSharedStateError(std::string_view what);

// The errors counted since the last call (for a Send's report).
uint64_t TakeSharedStateErrors();

}  // namespace larkpost

// When the host gives the allocator's free memory back to the system: once it
// has gone idle after work. A burst of large requests leaves each thread's
// heap holding its blocks for the next request, which keeps the speed under
// load; idle, that memory only sits there. Owned and ticked by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkpost {

// No request in flight and none begun for this long: the burst is over.
constexpr int64_t kIdleBeforeTrimMs = 1000;

class IdleTrim {
  public:
    // Called a few times a second with the requests in flight now and the
    // number run so far. True once per quiet spell that follows work, when
    // the memory should be given back (malloc_trim); false otherwise.
    bool Tick(size_t in_flight, uint64_t requests_run, int64_t now_ms);

  private:
    uint64_t m_seen = 0;
    int64_t m_busy_ms = 0;
    bool m_worked = false;
};

}  // namespace larkpost

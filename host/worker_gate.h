// The bound on module calls made on the threads that carry the requests: at
// most `slots` run at once, at most `queue_depth` more wait for a slot, the
// rest are refused (503). Enter and Leave from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace larkpost {

class WorkerGate {
  public:
    WorkerGate(size_t slots, size_t queue_depth);
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    // Takes a slot, waiting for one while fewer than queue_depth others wait.
    // False when the slots and the queue are full: the caller answers 503.
    bool Enter();
    // Gives the slot back and lets one waiting caller in.
    void Leave();

    // How many callers hold a slot, and how many wait for one, at this moment.
    size_t Running() const;
    size_t Waiting() const;

  private:
    const size_t m_slots;
    const size_t m_queue_depth;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    size_t m_running = 0;
    size_t m_waiting = 0;
};

}  // namespace larkpost

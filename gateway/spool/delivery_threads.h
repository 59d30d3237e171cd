// DeliveryThreads: the threads that work through a durable queue (the
// spool's, the webhooks'): each runs its owner's pass, which takes due rows
// and records their ends, again at once while it found work, and otherwise
// waits for the time the pass names or a Wake, whichever comes first. Stop
// lets the pass in progress end and joins them. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace larkpost {

class DeliveryThreads {
  public:
    // One pass of one thread: the ms to wait before the next (a Wake ends
    // the wait sooner), 0 to go again at once. Between the rows it took it
    // asks Stopping, and gives back what it has not tried once it says so.
    using Pass = std::function<int64_t()>;

    explicit DeliveryThreads(Pass pass) : m_pass(std::move(pass)) {}
    ~DeliveryThreads();  // Stop
    DeliveryThreads(const DeliveryThreads&) = delete;
    DeliveryThreads& operator=(const DeliveryThreads&) = delete;

    void Start(int threads);
    // Asks the threads to end after their pass, and joins them.
    void Stop();
    // Work is due: a waiting thread looks at once, and one in a pass goes
    // again when it ends.
    void Wake();
    bool Stopping();

  private:
    void Run();

    Pass m_pass;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    uint64_t m_wakes = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace larkpost

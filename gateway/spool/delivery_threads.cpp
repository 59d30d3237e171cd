// The delivery threads' loop: a pass, then a wait for its time or a wake.
#include "gateway/spool/delivery_threads.h"

#include <chrono>

namespace larkpost {

DeliveryThreads::~DeliveryThreads() {
    Stop();
}

void DeliveryThreads::Start(int threads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

// The threads are moved out under the lock and joined without it, because Run needs m_mutex to see
// m_stopping and to leave its wait. A second Stop finds the vector empty and joins nothing.
void DeliveryThreads::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void DeliveryThreads::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakes;
    }
    m_wake.notify_all();
}

bool DeliveryThreads::Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void DeliveryThreads::Run() {
    for (;;) {
        uint64_t wakes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
            // Read before the pass, so a Wake during it is not lost: with 4 read here and a Wake
            // making it 5, the wait's condition holds on entry and the loop goes round at once.
            wakes = m_wakes;
        }
        const int64_t waitMs = m_pass();
        if (waitMs <= 0) {
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs),
                        [this, wakes] { return m_stopping || m_wakes != wakes; });
    }
}

}  // namespace larkpost

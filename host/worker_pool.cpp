/*
 * Runs submitted items on threads started on demand. Submit puts an item into a ring under the
 * mutex and wakes a worker, which takes the oldest item and runs it unlocked. Stop drains the ring
 * before it joins the threads.
 */
#include "host/worker_pool.h"

#include "platform/blocked_signals.h"

namespace larkpost {

WorkerPool::WorkerPool(size_t workers, size_t queue_depth, size_t stack_bytes)
    : m_max_threads(workers == 0 ? 1 : workers),
      m_queue_depth(queue_depth),
      m_stack_bytes(stack_bytes),
      m_ring(m_max_threads + queue_depth) {
    // Reserved up front, so push_back cannot fail for want of memory once a thread is already
    // running.
    m_threads.reserve(m_max_threads);
}

WorkerPool::~WorkerPool() {
    Stop();
}

// The caller holds m_mutex; the new thread blocks on it in Work until Submit has queued the item.
bool WorkerPool::StartThreadLocked() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attr, m_stack_bytes);
    pthread_t thread;
    int rc = 0;
    {
        const AllSignalsBlocked blocked;  // workers leave signals to the thread that waits for them
        rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return false;
    }
    m_threads.push_back(thread);
    return true;
}

bool WorkerPool::Submit(WorkItem* item) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        return false;
    }
    size_t free_workers = m_idle + (m_max_threads - m_threads.size());
    // With two workers busy and a depth of 1, one item is accepted and the next refused. The bound
    // never exceeds the ring's size, so no pending item is overwritten.
    if (m_count >= free_workers + m_queue_depth) {
        return false;
    }
    if (m_count >= m_idle && m_threads.size() < m_max_threads) {
        // A failed start matters only when there is no thread at all; otherwise an existing worker
        // takes the item later.
        if (!StartThreadLocked() && m_threads.empty()) {
            return false;
        }
    }
    m_ring[(m_head + m_count) % m_ring.size()] = item;
    ++m_count;
    lock.unlock();
    m_wake.notify_one();
    return true;
}

void* WorkerPool::ThreadMain(void* self) {
    static_cast<WorkerPool*>(self)->Work();
    return nullptr;
}

void WorkerPool::Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_count == 0 && !m_stopping) {
            ++m_idle;
            m_wake.wait(lock);
            --m_idle;
        }
        if (m_count == 0) {
            return;  // stopping, and nothing left to run
        }
        WorkItem* item = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        lock.unlock();
        // The item may be gone once run returns, so it is not touched again.
        item->run(item);
        lock.lock();
    }
}

void WorkerPool::Stop() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Taking the handles out lets a second Stop, such as the destructor's, find nothing to
        // join. The joins happen without the mutex, which the workers need to finish.
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
}

size_t WorkerPool::ThreadCount() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

size_t WorkerPool::Busy() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size() > m_idle ? m_threads.size() - m_idle : 0;
}

size_t WorkerPool::Queued() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

}  // namespace larkpost

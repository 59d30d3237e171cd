/*
 * Counts running and waiting callers under one mutex; Enter takes a slot or waits for one, and
 * each successful Enter must be paired with one Leave.
 */
#include "host/worker_gate.h"

namespace larkpost {

WorkerGate::WorkerGate(size_t slots, size_t queue_depth)
    : m_slots(slots == 0 ? 1 : slots), m_queue_depth(queue_depth) {}

bool WorkerGate::Enter() {
    std::unique_lock lock(m_mutex);
    if (m_running < m_slots) {
        ++m_running;
        return true;
    }
    if (m_waiting >= m_queue_depth) {
        return false;
    }
    ++m_waiting;
    // A newcomer may take the freed slot before the woken waiter gets the mutex, so the condition
    // is checked again.
    m_freed.wait(lock, [this] { return m_running < m_slots; });
    --m_waiting;
    ++m_running;
    return true;
}

void WorkerGate::Leave() {
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    m_freed.notify_one();
}

size_t WorkerGate::Running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

size_t WorkerGate::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

}  // namespace larkpost

// The spool's delivery threads and the retry schedule they keep.
#include "gateway/spool/spool_delivery.h"

#include <algorithm>
#include <chrono>

namespace larkpost {

int64_t SpoolNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SpoolDelivery::SpoolDelivery(std::shared_ptr<SpoolStore> store, SpoolSchedule schedule,
                             Deliver deliver, Observe observe, Now now)
    : m_store(std::move(store)),
      m_schedule(schedule),
      m_deliver(std::move(deliver)),
      m_observe(std::move(observe)),
      m_now(now != nullptr ? std::move(now) : Now(SpoolNowMs)) {}

SpoolDelivery::~SpoolDelivery() {
    Stop();
}

void SpoolDelivery::Start(int threads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

void SpoolDelivery::Stop() {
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

void SpoolDelivery::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakes;
    }
    m_wake.notify_all();
}

SpoolEnd SpoolDelivery::Record(SpoolStore& store, const SpooledMessage& message,
                               const SpoolAttempt& attempt, const SpoolSchedule& schedule,
                               int64_t nowMs) {
    const int attempts = message.attempts + 1;
    if (attempt.outcome == SpoolOutcome::Delivered) {
        store.Remove(message.id);
        return SpoolEnd::Delivered;
    }
    const int64_t next = nowMs + SpoolRetryDelayMs(attempts, schedule.retryMs, schedule.retryMaxMs);
    if (attempt.outcome == SpoolOutcome::Permanent ||
        next > message.createdMs + schedule.lifetimeMs) {
        store.MarkFailed(message.id, attempts, attempt.error);
        return SpoolEnd::Failed;
    }
    store.Reschedule(message.id, attempts, next, attempt.error);
    return SpoolEnd::Retried;
}

int64_t SpoolDelivery::HousekeepIfDue() {
    if (!m_housekeep) {
        return kSpoolIdlePollMs;
    }
    const int64_t now = m_now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_housekeeping || now < m_housekeepDueMs) {
            return m_housekeeping ? kSpoolIdlePollMs : m_housekeepDueMs - now;
        }
        m_housekeeping = true;
    }
    const int64_t again =
        std::clamp<int64_t>(m_housekeep(now), kSpoolMinHousekeepMs, kSpoolIdlePollMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_housekeeping = false;
    m_housekeepDueMs = now + again;
    return again;
}

void SpoolDelivery::Run() {
    for (;;) {
        uint64_t wakes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
            wakes = m_wakes;
        }
        const int64_t housekeepMs = HousekeepIfDue();
        const std::vector<SpooledMessage> due = m_store->TakeDue(m_now(), kSpoolTakeBatch);
        for (const SpooledMessage& message : due) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) {
                    m_store->Release(message.id);  // not tried: due as it was
                    continue;
                }
            }
            const SpoolAttempt attempt = m_deliver(message);
            const SpoolEnd end = Record(*m_store, message, attempt, m_schedule, m_now());
            if (m_observe) {
                m_observe(message, end, attempt);
            }
        }
        if (!due.empty()) {
            continue;
        }
        const int64_t next = m_store->NextDueMs();
        int64_t waitMs = housekeepMs;
        if (next >= 0) {
            waitMs = std::min(waitMs, std::clamp<int64_t>(next - m_now(), 1, kSpoolIdlePollMs));
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs),
                        [this, wakes] { return m_stopping || m_wakes != wakes; });
    }
}

}  // namespace larkpost

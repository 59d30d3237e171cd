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
    m_threads.Start(threads);
}

void SpoolDelivery::Stop() {
    m_threads.Stop();
}

void SpoolDelivery::Wake() {
    m_threads.Wake();
}

SpoolEnd SpoolDelivery::Record(SpoolStore& store, const SpooledMessage& message,
                               const SpoolAttempt& attempt, const SpoolSchedule& schedule,
                               int64_t nowMs) {
    // message.attempts counts the tries before this one, so the first failure is recorded as 1 and
    // gets the undoubled delay.
    const int attempts = message.attempts + 1;
    if (attempt.outcome == SpoolOutcome::Delivered) {
        // The result is not needed here: when the delete fails, Remove itself keeps the row from
        // being taken and leaves the delete for TakeDue to repeat.
        store.Remove(message.id);
        return SpoolEnd::Delivered;
    }
    // With the default schedule the third failure waits 60 s doubled twice, 240 s; the seventh
    // would wait 3840 s and is cut to 3600 s. The lifetime is held against the next try, so a
    // message fails now when that try would come too late.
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
        // The flag claims the turn so that m_housekeep runs without the mutex held; other threads
        // see it and go on to deliver.
        m_housekeeping = true;
    }
    const int64_t again =
        std::clamp<int64_t>(m_housekeep(now), kSpoolMinHousekeepMs, kSpoolIdlePollMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_housekeeping = false;
    // Counted from the time the work was started with, not from its end, so a long run does not
    // push the next one back.
    m_housekeepDueMs = now + again;
    return again;
}

int64_t SpoolDelivery::Pass() {
    const int64_t housekeepMs = HousekeepIfDue();
    const std::vector<SpooledMessage> due = m_store->TakeDue(m_now(), kSpoolTakeBatch);
    for (const SpooledMessage& message : due) {
        if (m_threads.Stopping()) {
            m_store->Release(message.id);  // not tried: due as it was
            continue;
        }
        const SpoolAttempt attempt = m_deliver(message);
        // The clock is read again after the exchange, so the retry delay starts when the attempt
        // ended.
        const SpoolEnd end = Record(*m_store, message, attempt, m_schedule, m_now());
        if (m_observe) {
            m_observe(message, end, attempt);
        }
    }
    if (!due.empty()) {
        return 0;
    }
    const int64_t next = m_store->NextDueMs();
    int64_t waitMs = housekeepMs;
    if (next >= 0) {
        // At least 1, because a wait of 0 makes DeliveryThreads run the next pass at once: a row
        // 400 ms away gives 400, and one already overdue gives 1.
        waitMs = std::min(waitMs, std::clamp<int64_t>(next - m_now(), 1, kSpoolIdlePollMs));
    }
    return waitMs;
}

}  // namespace larkpost

// SpoolDelivery: the threads that take due messages from a spool and hand
// each to a delivery function, then record the end: gone after the server's
// 250, retried with a doubling delay after a 4xx or a connection failure
// until the lifetime ends, failed at once after a 5xx. Started with the
// spool, stopped by Stop (the module's unload), which lets the exchange in
// progress finish; what is not delivered stays in the spool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/spool/delivery_threads.h"
#include "gateway/spool/spool_store.h"

namespace larkpost {

constexpr int kSpoolDeliveryThreads = 2;
constexpr size_t kSpoolTakeBatch = 16;           // rows one thread takes at once
constexpr int64_t kSpoolIdlePollMs = 30 * 1000;  // looks again this often when idle
constexpr int64_t kSpoolMinHousekeepMs = 1000;   // housekeeping, at most this often

enum class SpoolOutcome { Delivered, Transient, Permanent };

// How an attempt went, as the delivery function says.
struct SpoolAttempt {
    SpoolOutcome outcome = SpoolOutcome::Transient;
    std::string error;  // the server's reply or the failure, for last_error
};

struct SpoolSchedule {
    int64_t retryMs = 60 * 1000;
    int64_t retryMaxMs = 3600 * 1000;
    int64_t lifetimeMs = int64_t{5} * 86400 * 1000;
};

// What a recorded attempt did to its message: for the metrics and audit line.
enum class SpoolEnd { Delivered, Retried, Failed };

class SpoolDelivery {
  public:
    using Deliver = std::function<SpoolAttempt(const SpooledMessage&)>;
    using Observe = std::function<void(const SpooledMessage&, SpoolEnd, const SpoolAttempt&)>;
    using Now = std::function<int64_t()>;  // wall clock in ms since the epoch
    // Work beside delivery on the same database (expired rows deleted):
    // called at `nowMs`, returns the ms until it wants to run again.
    using Housekeep = std::function<int64_t(int64_t nowMs)>;

    SpoolDelivery(std::shared_ptr<SpoolStore> store, SpoolSchedule schedule, Deliver deliver,
                  Observe observe = nullptr, Now now = nullptr);
    ~SpoolDelivery();  // Stop
    SpoolDelivery(const SpoolDelivery&) = delete;
    SpoolDelivery& operator=(const SpoolDelivery&) = delete;

    // Before Start: one of the threads runs `housekeep` at once and then
    // as it asks, between kSpoolMinHousekeepMs and kSpoolIdlePollMs apart.
    void SetHousekeeping(Housekeep housekeep) { m_housekeep = std::move(housekeep); }

    void Start(int threads = kSpoolDeliveryThreads);
    // Asks the threads to end after the message each is sending, and joins them.
    void Stop();
    // A new message is due: a waiting thread looks at once.
    void Wake();

    const std::shared_ptr<SpoolStore>& Store() const { return m_store; }
    const SpoolSchedule& Schedule() const { return m_schedule; }

    // Records how `attempt` went for `message` (its attempts before it in
    // message.attempts) at `nowMs`; returns what it did.
    static SpoolEnd Record(SpoolStore& store, const SpooledMessage& message,
                           const SpoolAttempt& attempt, const SpoolSchedule& schedule,
                           int64_t nowMs);

  private:
    // One thread's pass: the housekeeping when due, then the due messages;
    // the ms to wait before the next, 0 after messages.
    int64_t Pass();
    // Runs the housekeeping when it is due and no other thread runs it;
    // the ms until it is due again.
    int64_t HousekeepIfDue();

    std::shared_ptr<SpoolStore> m_store;
    SpoolSchedule m_schedule;
    Deliver m_deliver;
    Observe m_observe;
    Now m_now;
    Housekeep m_housekeep;
    std::mutex m_mutex;            // the housekeeping's turn
    int64_t m_housekeepDueMs = 0;  // wall clock; guarded by m_mutex as the next
    bool m_housekeeping = false;
    DeliveryThreads m_threads{[this] { return Pass(); }};  // last: stopped first
};

// The wall clock, ms since the epoch.
int64_t SpoolNowMs();

}  // namespace larkpost

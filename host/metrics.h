// The host's metrics: counters the fronts and the modules' Send reports
// bump from any thread (relaxed atomics, no lock), and their text in the
// Prometheus exposition format together with the gauges read at scrape time:
// requests by front and status, Sends by outcome and page, the SMTP
// exchange's duration, Sends by the operator's form they named (a bounded
// set of names of the form's shape; their table takes a lock), workers busy, queue length, 503s for
// a full queue, open connections, the module's spool (messages by state, the oldest one's
// age, delivery attempts by outcome, the stored submissions) and the process's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/send_record.h"

namespace larkpost {

enum class FrontKind { kHttp = 0, kFastCgi = 1 };
constexpr size_t kFrontKinds = 2;

// One front's state at scrape time.
struct FrontGauges {
    bool served = false;  // false: the front is off, and none of its lines are shown
    size_t workers_busy = 0;
    size_t queue_length = 0;
    size_t connections_open = 0;
};

// The module's spool at scrape time.
struct SpoolGauges {
    bool served = false;  // false: no spool, and none of its lines are shown
    uint64_t queued = 0;
    uint64_t failed = 0;
    uint64_t oldest_age_ms = 0;  // 0 when empty
    uint64_t delivered_attempts = 0;
    uint64_t deferred_attempts = 0;
    uint64_t failed_attempts = 0;
    uint64_t stored_submissions = 0;
    // Auto-replies by outcome (a spool is what they need).
    uint64_t auto_replies_sent = 0;
    uint64_t auto_replies_suppressed = 0;
    uint64_t auto_replies_no_address = 0;
    uint64_t auto_replies_failed = 0;
    uint64_t webhooks_queued = 0;
    uint64_t webhook_attempts[4] = {};  // delivered, retried, failed, disabled
};

struct HostGauges {
    FrontGauges fronts[kFrontKinds];
    SpoolGauges spool;
    uint64_t resident_bytes = 0;
    uint64_t virtual_bytes = 0;
};

// The process's resident and virtual memory from /proc/self/statm; false
// (and both 0) when it can't be read.
bool ReadProcessMemory(uint64_t* resident_bytes, uint64_t* virtual_bytes);

// Upper bounds of the SMTP exchange's histogram, in seconds: a loopback
// exchange takes well under a millisecond, a distant server seconds, and the
// client's bounds let one take up to a few minutes.
constexpr double kSmtpSecondsBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                          0.5,   1,      2.5,   5,    10,    30,   60};
constexpr size_t kSmtpBucketCount = sizeof kSmtpSecondsBuckets / sizeof kSmtpSecondsBuckets[0];

class HostMetrics {
  public:
    HostMetrics() = default;
    HostMetrics(const HostMetrics&) = delete;
    HostMetrics& operator=(const HostMetrics&) = delete;

    // A request answered with `status` (the host's own answers included);
    // statuses outside 100-599 are not counted.
    void CountRequest(FrontKind front, int status);
    // A request refused with 503 because every worker was busy and the
    // queue full.
    void CountQueueFull(FrontKind front);
    // A Send's report; its SMTP exchange, when it had one (delivered or
    // failed), goes into the histogram.
    void CountSend(const SendRecord& record);

    // Every metric, with `gauges`, in the text exposition format (version 0.0.4).
    std::string Render(const HostGauges& gauges) const;

  private:
    static constexpr int kMinStatus = 100;
    static constexpr int kMaxStatus = 599;
    static constexpr size_t kStatuses = kMaxStatus - kMinStatus + 1;
    static constexpr size_t kOutcomes = HSE_LARKPOST_SEND_SPOOLED + 1;
    static constexpr size_t kPages = 1000;  // page numbers counted one by one; higher ones together
    static constexpr size_t kMaxFormLabels = 64;     // the module defines at most this many forms
    static constexpr size_t kMaxFormNameBytes = 64;  // A-Z a-z 0-9 _ - only

    struct FormCounts {
        std::string name;
        uint64_t sends[kOutcomes] = {};
    };
    void CountForm(std::string_view form, DWORD outcome);

    std::atomic<uint64_t> m_requests[kFrontKinds][kStatuses] = {};
    std::atomic<uint64_t> m_queueFull[kFrontKinds] = {};
    std::atomic<uint64_t> m_sends[kOutcomes][kPages + 1] = {};
    std::atomic<uint64_t> m_smtpBuckets[kSmtpBucketCount + 1] = {};  // each alone; +Inf last
    std::atomic<uint64_t> m_smtpSumUs{0};
    std::atomic<uint64_t> m_sharedStateErrors{0};
    mutable std::mutex m_formsMutex;
    std::vector<FormCounts> m_forms;        // in the order first seen
    uint64_t m_otherForms[kOutcomes] = {};  // "other": past kMaxFormLabels, or not a form's shape
};

}  // namespace larkpost

// WebhookQueue: the webhooks waiting for delivery, durable in the spool's
// database file through a connection of its own (the spool's WAL, a busy
// timeout, synchronous FULL), in tables of its own: one row per submission
// and webhook URL with its webhook-id (the same on every attempt), its JSON
// body, its attempts and next attempt; and the webhooks a receiver's 410
// disabled, per form and URL, kept so that a restart does not enable them
// again (the operator's `webhooks enable` does so). A row delivered, failed
// for good or disabled goes. Any thread; one mutex guards
// the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/spool/spool_database.h"

namespace larkpost {

// One webhook of one form, as the operator names it (`webhooks enable FORM URL`).
struct FormWebhook {
    std::string form;
    std::string url;
    bool operator<(const FormWebhook& other) const {
        return form != other.form ? form < other.form : url < other.url;
    }
    bool operator==(const FormWebhook& other) const = default;
};

// One queued webhook.
struct QueuedWebhook {
    int64_t row = 0;
    std::string webhookId;  // "msg_..."
    std::string form;
    std::string url;
    std::string body;       // the JSON as signed and sent
    int64_t createdMs = 0;  // wall clock, ms since the epoch
    int64_t nextAttemptMs = 0;
    int attempts = 0;
    std::string lastError;
};

class WebhookQueue {
  public:
    ~WebhookQueue();
    WebhookQueue(const WebhookQueue&) = delete;
    WebhookQueue& operator=(const WebhookQueue&) = delete;

    // Opens the database at `path` (the spool's, which made it a WAL one)
    // and makes the tables when missing. Null with *reason when it can't.
    static std::unique_ptr<WebhookQueue> Open(const std::string& path, std::string* reason);

    const std::string& Path() const { return m_path; }

    // Commits one row for each of `urls` not disabled for `form`, each with
    // a new webhook-id and `body`, due at `nowMs`, in one transaction; returns
    // when it has committed. True with *queued (the rows made); false with
    // *reason, nothing queued.
    bool Enqueue(const std::string& form, const std::vector<std::string>& urls,
                 const std::string& body, int64_t nowMs, int* queued, std::string* reason);
    // Of `urls`, those not disabled for `form`.
    std::vector<std::string> ActiveUrls(const std::string& form,
                                        const std::vector<std::string>& urls);
    // One row for each of `urls` (none checked) written on `db`, a
    // connection to the same file inside a transaction its owner holds (the
    // spool's, so that the webhooks commit with their submission's mail).
    // False with the database's reason.
    static bool EnqueueRows(SpoolDatabase& db, const std::string& form,
                            const std::vector<std::string>& urls, const std::string& body,
                            int64_t nowMs, std::string* reason);

    // Up to `limit` rows due at `nowMs`, oldest due first, none taken and
    // not recorded since (Remove, Reschedule, Disable, Release), so that two
    // threads never take one. What is taken is known to this process only.
    std::vector<QueuedWebhook> TakeDue(int64_t nowMs, size_t limit);
    // Gives a taken row back untouched.
    void Release(int64_t row);
    // The earliest next attempt of a row not taken, or -1 when none.
    int64_t NextDueMs();

    // The end of an attempt: the row goes (delivered, or failed for good), or
    // is due again at `nextMs`. False when the database refuses; the row is
    // then not taken again before `nextMs` (Remove: kept a second).
    bool Remove(int64_t row);
    bool Reschedule(int64_t row, int attempts, int64_t nextMs, const std::string& error);

    // A receiver answered 410: `url` is disabled for `form` from `nowMs` on,
    // and its queued rows go. False when the database refuses.
    bool Disable(const std::string& form, const std::string& url, int64_t nowMs);
    bool IsDisabled(const std::string& form, const std::string& url);

    // The operator's side: a disabled webhook enabled again (false when it
    // was not disabled, *reason empty, or the database refused, *reason
    // set); the disabled ones with the time each was (ms since the epoch);
    // the rows waiting for each webhook. False with *reason when the
    // database refuses.
    bool Enable(const std::string& form, const std::string& url, std::string* reason);
    bool DisabledSince(std::map<FormWebhook, int64_t>* out, std::string* reason);
    bool QueuedByWebhook(std::map<FormWebhook, int64_t>* out, std::string* reason);

    // Rows waiting for delivery.
    int64_t Queued();

  private:
    WebhookQueue() = default;
    std::vector<std::string> ActiveUrlsLocked(const std::string& form,
                                              const std::vector<std::string>& urls);  // m_mutex held
    bool IsDisabledLocked(const std::string& form, const std::string& url);

    std::string m_path;
    std::mutex m_mutex;
    SpoolDatabase m_db;  // guarded by m_mutex
    // Rows not to be taken before the time given (ms; INT64_MAX while a
    // thread holds one).
    std::map<int64_t, int64_t> m_held;
};

}  // namespace larkpost

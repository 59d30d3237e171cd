// The webhook delivery threads and the ends they record.
#include "gateway/webhook/webhook_delivery.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "gateway/spool/spool_store.h"

namespace larkpost {
namespace {

// Redirects are not successes: a 3xx is retried like any other refusal.
bool IsSuccess(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

WebhookDelivery::WebhookDelivery(std::shared_ptr<WebhookQueue> queue, SpoolSchedule schedule,
                                 Key key, Observe observe, Post post, Now now)
    : m_queue(std::move(queue)),
      m_schedule(schedule),
      m_key(std::move(key)),
      m_observe(std::move(observe)),
      m_post(post != nullptr
                 ? std::move(post)
                 : Post([](const std::string& url, const WebhookHeaders& headers,
                           const std::string& body) { return PostWebhook(url, headers, body); })),
      m_now(now != nullptr ? std::move(now) : Now(SpoolNowMs)) {}

// The threads run Pass on this object, so they must be joined before its members go.
WebhookDelivery::~WebhookDelivery() {
    Stop();
}

void WebhookDelivery::Start(int threads) {
    m_threads.Start(threads);
}

void WebhookDelivery::Stop() {
    m_threads.Stop();
}

void WebhookDelivery::Wake() {
    m_threads.Wake();
}

WebhookEnd WebhookDelivery::Record(WebhookQueue& queue, const QueuedWebhook& webhook, long status,
                                   const std::string& error, const SpoolSchedule& schedule,
                                   int64_t nowMs) {
    // Success is settled first, so a webhook delivered after its lifetime still counts as
    // delivered.
    if (IsSuccess(status)) {
        queue.Remove(webhook.row);
        return WebhookEnd::Delivered;
    }
    if (status == kWebhookGoneStatus) {
        if (queue.Disable(webhook.form, webhook.url, nowMs)) {
            return WebhookEnd::Disabled;
        }
        // Not recorded: tried again as any other refusal, and disabled then.
    }
    // Counts the attempt just made: the first failure has webhook.attempts 0 and asks for the
    // delay after 1.
    const int attempts = webhook.attempts + 1;
    const int64_t next = nowMs + SpoolRetryDelayMs(attempts, schedule.retryMs, schedule.retryMaxMs);
    // Gives up now if the next try would fall past the lifetime. With a lifetime of 3600000 ms, a
    // failure 3000000 ms after creation and a delay of 900000, next is 3900000 and the row goes.
    if (next > webhook.createdMs + schedule.lifetimeMs) {
        queue.Remove(webhook.row);
        return WebhookEnd::Failed;
    }
    queue.Reschedule(webhook.row, attempts, next, error);
    return WebhookEnd::Retried;
}

void WebhookDelivery::Attempt(const QueuedWebhook& webhook) {
    std::string key;
    // The key is asked for on each attempt, so a changed policy applies to rows already queued.
    if (!m_key(webhook.form, webhook.url, &key)) {
        m_queue->Remove(webhook.row);
        if (m_observe) {
            m_observe(webhook, WebhookEnd::Failed, "the form no longer has this webhook");
        }
        return;
    }
    if (m_queue->IsDisabled(webhook.form, webhook.url)) {
        // The key is wiped on both paths that obtained it; OPENSSL_cleanse isn't optimized away as
        // a plain memset may be.
        OPENSSL_cleanse(key.data(), key.size());
        m_queue->Remove(webhook.row);  // taken before a 410 disabled its URL
        return;
    }
    const int64_t nowMs = m_now();
    const WebhookHeaders headers = SignWebhook(key, webhook.webhookId, nowMs / 1000, webhook.body);
    OPENSSL_cleanse(key.data(), key.size());
    const WebhookAnswer answer = m_post(webhook.url, headers, webhook.body);
    // The clock is read again because the POST may have taken long; the retry delay counts from
    // its end.
    const WebhookEnd end =
        Record(*m_queue, webhook, answer.status, answer.error, m_schedule, m_now());
    if (m_observe) {
        m_observe(webhook, end, answer.error);
    }
}

int64_t WebhookDelivery::Pass() {
    const std::vector<QueuedWebhook> due = m_queue->TakeDue(m_now(), kWebhookTakeBatch);
    for (const QueuedWebhook& webhook : due) {
        if (m_threads.Stopping()) {
            // Without this the rest of the batch would stay marked as taken though nobody is
            // sending it.
            m_queue->Release(webhook.row);  // not tried: due as it was
            continue;
        }
        Attempt(webhook);
    }
    // More rows may be due beyond this batch, so the next pass follows at once.
    if (!due.empty()) {
        return 0;
    }
    const int64_t next = m_queue->NextDueMs();
    if (next < 0) {
        return kWebhookIdlePollMs;
    }
    // A row that came due meanwhile gives 1, not a negative wait; one due in 120000 ms gives
    // 30000.
    return std::clamp<int64_t>(next - m_now(), 1, kWebhookIdlePollMs);
}

}  // namespace larkpost

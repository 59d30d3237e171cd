// WebhookDelivery: the threads that take due webhooks from the queue, sign
// each afresh (a new timestamp on every attempt, the same webhook-id) and
// POST it, then record the end: gone after a 2xx; after a 410 its URL is
// disabled for the form and its rows go; any other answer, or none, retried
// with the spool's doubling delay until the spool's lifetime ends, then
// failed (the row goes). At least once: a row goes only after its end is
// known. Started and stopped with the spool's threads; Stop lets the
// attempt in progress finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gateway/spool/delivery_threads.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/webhook/webhook_post.h"
#include "gateway/webhook/webhook_queue.h"

namespace larkpost {

constexpr int kWebhookDeliveryThreads = 2;
constexpr size_t kWebhookTakeBatch = 16;           // rows one thread takes at once
constexpr int64_t kWebhookIdlePollMs = 30 * 1000;  // looks again this often when idle

// What a recorded attempt did, in the order the metrics count them.
enum class WebhookEnd { Delivered, Retried, Failed, Disabled };
constexpr size_t kWebhookEnds = 4;

class WebhookDelivery {
  public:
    // The key the form's webhook at `url` is signed with (the bytes its
    // whsec_ secret encodes) into *key; false when the live policy no longer
    // gives the form that webhook (its row then fails).
    using Key =
        std::function<bool(const std::string& form, const std::string& url, std::string* key)>;
    using Post = std::function<WebhookAnswer(const std::string& url, const WebhookHeaders& headers,
                                             const std::string& body)>;
    using Observe = std::function<void(const QueuedWebhook&, WebhookEnd, const std::string& error)>;
    using Now = std::function<int64_t()>;  // wall clock in ms since the epoch

    // `post` null: PostWebhook. `now` null: SpoolNowMs.
    WebhookDelivery(std::shared_ptr<WebhookQueue> queue, SpoolSchedule schedule, Key key,
                    Observe observe = nullptr, Post post = nullptr, Now now = nullptr);
    ~WebhookDelivery();  // Stop
    WebhookDelivery(const WebhookDelivery&) = delete;
    WebhookDelivery& operator=(const WebhookDelivery&) = delete;

    void Start(int threads = kWebhookDeliveryThreads);
    // Asks the threads to end after the webhook each is sending, and joins them.
    void Stop();
    // New rows are due: a waiting thread looks at once.
    void Wake();

    const std::shared_ptr<WebhookQueue>& Queue() const { return m_queue; }
    const SpoolSchedule& Schedule() const { return m_schedule; }

    // Records the receiver's `status` (0: no answer, `error` says why) for
    // `webhook` (its attempts before it in webhook.attempts) at `nowMs`;
    // returns what it did.
    static WebhookEnd Record(WebhookQueue& queue, const QueuedWebhook& webhook, long status,
                             const std::string& error, const SpoolSchedule& schedule,
                             int64_t nowMs);

  private:
    // One thread's pass over the due rows: the ms to wait before the next,
    // 0 after rows.
    int64_t Pass();
    void Attempt(const QueuedWebhook& webhook);

    std::shared_ptr<WebhookQueue> m_queue;
    SpoolSchedule m_schedule;
    Key m_key;
    Observe m_observe;
    Post m_post;
    Now m_now;
    DeliveryThreads m_threads{[this] { return Pass(); }};  // last: stopped first
};

}  // namespace larkpost

// A defined form's webhooks joined to the module: the submission queued as
// its JSON, the delivery threads run beside the spool's with its schedule,
// each attempt signed with the key of the live policy's form, and what
// became of it counted and logged (the URL without its path, which may
// carry a token; never the key).
#include <cstdio>
#include <functional>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/submission.h"
#include "gateway/submissions/submission_time.h"
#include "gateway/webhook/webhook_delivery.h"
#include "gateway/webhook/webhook_payload.h"

namespace {

// "https://hooks.example.org:8443" of "https://hooks.example.org:8443/in?t=1".
std::string WebhookOrigin(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    return url.substr(0, end);
}

void LogWebhook(const std::string& line) {
    std::fputs(("larkpost: webhook: " + line + "\n").c_str(), stderr);
}

}  // namespace

// Builds the event and its URLs now and returns a callback that only queues them; null means there
// is nothing to queue. The callback owns copies of all it uses, so neither the form, the
// submission nor the policy snapshot has to outlive this call.
std::function<bool(larkpost::SpoolDatabase&, std::string*)> CFormMailExtension::WebhookWrite(
    const larkpost::FormDefinition& form, const larkpost::Submission& submission) {
    if (!form.webhooks.IsOn()) {
        return nullptr;
    }
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    if (snapshot->webhooks == nullptr) {
        return nullptr;  // the policy refuses webhooks without a spool
    }
    larkpost::WebhookEvent event;
    event.form = submission.form;
    event.id = submission.id;
    event.time = larkpost::SubmissionTimeUtc(submission.timeMs);
    for (const larkpost::FormField& field : submission.fields) {
        event.fields.emplace_back(field.name, field.value);
    }
    for (const larkpost::SubmittedFile& file : submission.files) {
        event.files.push_back({file.name, file.contentType, file.bytes});
    }
    // This answer, not the form's own list, decides where the event goes; when it is empty nothing
    // is queued, even with webhooks on.
    std::vector<std::string> urls = snapshot->webhooks->ActiveUrls(form.name, form.webhooks.urls);
    if (urls.empty()) {
        return nullptr;
    }
    // The payload and the time are fixed here, once, so the URLs share the same body and no JSON
    // is built while the callback's transaction is open.
    return [form = form.name, urls = std::move(urls), body = larkpost::WebhookPayload(event),
            now = larkpost::SpoolNowMs()](larkpost::SpoolDatabase& db, std::string* reason) {
        if (larkpost::WebhookQueue::EnqueueRows(db, form, urls, body, now, reason)) {
            return true;
        }
        *reason = "its webhooks: " + *reason;
        return false;
    };
}

// The callback from WebhookWrite contains no wake of its own, so the threads are nudged separately
// here.
void CFormMailExtension::WakeWebhooks(const larkpost::FormDefinition& form) {
    if (!form.webhooks.IsOn()) {
        return;
    }
    // Keeps ServeWebhooks from replacing or ending the threads between the null test and the Wake.
    std::lock_guard<std::mutex> lock(SpoolMutex);
    if (WebhookDeliveryThreads != nullptr) {
        WebhookDeliveryThreads->Wake();
    }
}

// Brings the delivery threads in line with a snapshot: they are left running when queue and
// schedule are unchanged, replaced when either differs, and stopped when the snapshot has no
// queue.
void CFormMailExtension::ServeWebhooks(const larkpost::PolicySnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(SpoolMutex);
    const larkpost::SpoolSettings& settings = snapshot.policy.Spool();
    const larkpost::SpoolSchedule schedule{settings.RetryMs(), settings.RetryMaxMs(),
                                           settings.LifetimeMs()};
    // A snapshot without a queue also differs here, because the threads are started below only
    // with one; they are then ended and the next test returns.
    if (WebhookDeliveryThreads != nullptr &&
        (WebhookDeliveryThreads->Queue() != snapshot.webhooks ||
         WebhookDeliveryThreads->Schedule().retryMs != schedule.retryMs ||
         WebhookDeliveryThreads->Schedule().retryMaxMs != schedule.retryMaxMs ||
         WebhookDeliveryThreads->Schedule().lifetimeMs != schedule.lifetimeMs)) {
        // This waits with SpoolMutex held, so the callbacks given below must not take that mutex:
        // a thread blocked on it could not be joined.
        WebhookDeliveryThreads.reset();  // joins them
    }
    if (snapshot.webhooks == nullptr || WebhookDeliveryThreads != nullptr) {
        return;
    }
    // Both callbacks hold this, so the threads must have ended before the extension's members go.
    WebhookDeliveryThreads = std::make_unique<larkpost::WebhookDelivery>(
        snapshot.webhooks, schedule,
        [this](const std::string& form, const std::string& url, std::string* key) {
            return WebhookKey(form, url, key);
        },
        [this](const larkpost::QueuedWebhook& webhook, larkpost::WebhookEnd end,
               const std::string& error) {
            // The end value is the index, so the array needs a slot for every WebhookEnd. Relaxed
            // order is enough, as the count publishes no other data.
            WebhookAttempts[static_cast<size_t>(end)].fetch_add(1, std::memory_order_relaxed);
            std::string line = webhook.webhookId + " of form " + webhook.form + " to " +
                               WebhookOrigin(webhook.url);
            // The error text is added only for Retried and Failed.
            switch (end) {
                case larkpost::WebhookEnd::Delivered:
                    line += " delivered";
                    break;
                case larkpost::WebhookEnd::Retried:
                    line += " deferred: " + error;
                    break;
                case larkpost::WebhookEnd::Failed:
                    line += " failed: " + error;
                    break;
                case larkpost::WebhookEnd::Disabled:
                    line += " answered 410: this webhook is disabled for the form";
                    break;
            }
            LogWebhook(line);
        });
    WebhookDeliveryThreads->Start();
}

// Looks the key up anew in the live policy, so a webhook queued earlier gets none once its form,
// its URL or the key has been removed. On false, key is left as it was.
bool CFormMailExtension::WebhookKey(const std::string& form, const std::string& url,
                                    std::string* key) const {
    // The snapshot must stay in a local: defined points into it and would dangle if a new policy
    // replaced it meanwhile.
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    const larkpost::FormDefinition* defined = snapshot->policy.DefinedForms().Find(form);
    if (defined == nullptr || !defined->webhooks.Has(url) || defined->webhooks.key.IsEmpty()) {
        return false;
    }
    key->assign(defined->webhooks.key.View());
    return true;
}

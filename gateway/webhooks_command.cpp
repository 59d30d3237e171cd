// The operator's commands on the webhooks, reached through the module's
// LarkpostQueue as "webhooks ...": list each form's webhooks with their state
// (active, or disabled by a receiver's 410 since when) and the deliveries
// queued for each, and enable a disabled one again.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/command_words.h"
#include "gateway/form_mail_extension.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/submissions/submission_time.h"
#include "gateway/webhook/webhook_queue.h"
#include "platform/last_error.h"

namespace {

// Answers the operator's webhook commands with text in *reply and a Windows error code, 0 for
// success. The command arrives without its leading "webhooks", so "list" is one word and "enable
// FORM URL" three; other shapes get the usage text. Listing joins the URLs of the current policy
// with two maps read from the queue, while enabling goes straight to the queue and does not check
// the policy.
constexpr const char* kUsage = "unknown command: webhooks list, enable FORM URL\n";

}  // namespace

DWORD CFormMailExtension::WebhooksCommand(std::string_view command, std::string* reply) {
    // The shared_ptr has to live for the whole call: `queue` is a bare pointer into what the
    // snapshot holds, and a policy change could otherwise free it.
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    larkpost::WebhookQueue* queue = snapshot->webhooks.get();
    if (queue == nullptr) {
        *reply = "no webhooks: no form of the policy has a webhook\n";
        return ERROR_NOT_READY;
    }
    const std::vector<std::string_view> words = larkpost::CommandWords(command);
    std::string reason;
    if (words.size() == 1 && words[0] == "list") {
        std::map<larkpost::FormWebhook, int64_t> disabled;
        std::map<larkpost::FormWebhook, int64_t> queued;
        // Each read takes the queue's lock by itself, so a webhook disabled between the two can
        // show as active with nothing queued.
        if (!queue->DisabledSince(&disabled, &reason) ||
            !queue->QueuedByWebhook(&queued, &reason)) {
            *reply = "the webhooks can't be read: " + larkpost::OneLine(reason) + "\n";
            return ERROR_BUSY;
        }
        // The policy decides what is listed. A pair that is only in the database, say of a form
        // since removed, does not appear.
        for (const larkpost::FormDefinition& form : snapshot->policy.DefinedForms().All()) {
            for (const std::string& url : form.webhooks.urls) {
                const larkpost::FormWebhook webhook{form.name, url};
                const auto since = disabled.find(webhook);
                const auto waiting = queued.find(webhook);
                *reply +=
                    "form=" + larkpost::OneLine(form.name) + " url=" + larkpost::OneLine(url) +
                    (since == disabled.end()
                         ? std::string(" state=active")
                         : " state=disabled since=" + larkpost::SubmissionTimeUtc(since->second)) +
                    " queued=" + std::to_string(waiting == queued.end() ? 0 : waiting->second) +
                    "\n";
            }
        }
        return 0;
    }
    if (words.size() == 3 && words[0] == "enable") {
        const std::string form(words[1]);
        const std::string url(words[2]);
        if (!queue->Enable(form, url, &reason)) {
            if (!reason.empty()) {
                *reply = "the webhooks can't be changed: " + larkpost::OneLine(reason) + "\n";
                return ERROR_BUSY;
            }
            *reply = "webhook " + larkpost::OneLine(url) + " of form " + larkpost::OneLine(form) +
                     " is not disabled\n";
            // This is 1168, the status for which the command-line client has an exit code of its
            // own.
            return ERROR_NOT_FOUND;
        }
        *reply = "webhook " + larkpost::OneLine(url) + " of form " + larkpost::OneLine(form) +
                 " enabled again: the next submission queues it\n";
        return 0;
    }
    *reply = kUsage;
    return ERROR_INVALID_PARAMETER;
}

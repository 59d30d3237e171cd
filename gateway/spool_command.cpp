// The operator's commands on the spool (the module's LarkpostQueue): list
// its messages, show one (envelope and header; the body only when asked),
// make one or every failed one due again, delete one; and the dispatch of
// "submissions ..." and "webhooks ..." to theirs.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/auto_reply/auto_reply_rule.h"
#include "gateway/command_words.h"
#include "gateway/form_mail_extension.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/webhook/webhook_delivery.h"
#include "platform/last_error.h"

namespace {

bool ParseId(std::string_view text, int64_t* id) {
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), *id);
    return status == std::errc() && end == text.data() + text.size() && *id > 0;
}

}  // namespace

DWORD CFormMailExtension::QueueCommand(std::string_view command, std::string* reply) {
    // The first word, "submissions" or "webhooks", names the commands of
    // those stores.
    const auto startsWith = [command](std::string_view word) {
        return command.substr(0, word.size()) == word &&
               (command.size() == word.size() || command[word.size()] == ' ');
    };
    constexpr std::string_view kSubmissions = "submissions";
    constexpr std::string_view kWebhooks = "webhooks";
    if (startsWith(kSubmissions)) {
        return SubmissionsCommand(command.substr(kSubmissions.size()), reply);
    }
    if (startsWith(kWebhooks)) {
        return WebhooksCommand(command.substr(kWebhooks.size()), reply);
    }
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    larkpost::SpoolStore* spool = snapshot->spool.get();
    if (spool == nullptr) {
        *reply = "no spool: the policy sets no spool\n";
        return ERROR_NOT_READY;
    }
    const std::vector<std::string_view> words = larkpost::CommandWords(command);
    const int64_t now = larkpost::SpoolNowMs();
    int64_t id = 0;
    if (words.size() == 1 && words[0] == "list") {
        for (const larkpost::SpooledMessage& m : spool->List()) {
            *reply += std::to_string(m.id) + " form=" + larkpost::OneLine(m.form) +
                      " age=" + std::to_string((now - m.createdMs) / 1000) + "s" +
                      " attempts=" + std::to_string(m.attempts) +
                      " state=" + (m.state == larkpost::SpoolState::Failed ? "failed" : "queued") +
                      " last-error=" + larkpost::OneLine(m.lastError) + "\n";
        }
        return 0;
    }
    if (words.size() == 2 && words[0] == "retry" && words[1] == "all") {
        int retried = 0;
        for (const larkpost::SpooledMessage& m : spool->List()) {
            if (m.state == larkpost::SpoolState::Failed && spool->Retry(m.id, now)) {
                ++retried;
            }
        }
        WakeSpoolDelivery();
        *reply = std::to_string(retried) + " failed message(s) due again\n";
        return 0;
    }
    const bool show =
        (words.size() == 2 || (words.size() == 3 && words[2] == "body")) && words[0] == "show";
    if (!(show || (words.size() == 2 && (words[0] == "retry" || words[0] == "delete"))) ||
        !ParseId(words[1], &id)) {
        *reply = "unknown command: list, show ID [body], retry ID|all, delete ID\n";
        return ERROR_INVALID_PARAMETER;
    }
    const std::string missing = "no message " + std::to_string(id) + " in the spool\n";
    if (show) {
        larkpost::SpooledMessage m;
        if (!spool->Get(id, &m)) {
            *reply = missing;
            return ERROR_NOT_FOUND;
        }
        *reply = "id: " + std::to_string(m.id) +
                 "\nstate: " + (m.state == larkpost::SpoolState::Failed ? "failed" : "queued") +
                 "\nattempts: " + std::to_string(m.attempts) +
                 "\nlast-error: " + larkpost::OneLine(m.lastError) +
                 "\nserver: " + larkpost::OneLine(m.server) + "\nmail-from: " + m.sender + "\n";
        for (const std::string& recipient : m.recipients) {
            *reply += "rcpt-to: " + recipient + "\n";
        }
        const size_t headerEnd = m.text.find("\r\n\r\n");
        *reply += "\n";
        *reply += words.size() == 3 ? m.text : m.text.substr(0, headerEnd + 2);
        if (!reply->empty() && reply->back() != '\n') {
            *reply += "\n";
        }
        return 0;
    }
    if (words[0] == "retry") {
        if (!spool->Retry(id, now)) {
            *reply = missing;
            return ERROR_NOT_FOUND;
        }
        WakeSpoolDelivery();
        *reply = "message " + std::to_string(id) + " due again\n";
        return 0;
    }
    larkpost::SpooledMessage m;
    if (!spool->Get(id, &m)) {
        *reply = missing;
        return ERROR_NOT_FOUND;
    }
    if (!spool->Delete(id)) {
        *reply = "message " + std::to_string(id) + " is being sent just now\n";
        return ERROR_BUSY;
    }
    *reply = "message " + std::to_string(id) + " deleted\n";
    return 0;
}

bool CFormMailExtension::SpoolStatus(HSE_LARKPOST_SPOOL_STATUS* status) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    larkpost::SpoolStore* spool = snapshot != nullptr ? snapshot->spool.get() : nullptr;
    if (spool == nullptr) {
        return false;
    }
    const larkpost::SpoolCounts counts = spool->Counts();
    const int64_t now = larkpost::SpoolNowMs();
    const auto attempts = [this](larkpost::SpoolEnd end) {
        return SpoolAttempts[static_cast<size_t>(end)].load(std::memory_order_relaxed);
    };
    status->ullQueued = static_cast<uint64_t>(counts.queued);
    status->ullFailed = static_cast<uint64_t>(counts.failed);
    status->ullOldestAgeMs = counts.oldestCreatedMs > 0 && now > counts.oldestCreatedMs
                                 ? static_cast<uint64_t>(now - counts.oldestCreatedMs)
                                 : 0;
    status->ullDelivered = attempts(larkpost::SpoolEnd::Delivered);
    status->ullDeferred = attempts(larkpost::SpoolEnd::Retried);
    status->ullFailedAttempts = attempts(larkpost::SpoolEnd::Failed);
    const int64_t stored =
        snapshot->submissions != nullptr ? snapshot->submissions->Count() : int64_t{0};
    status->ullStoredSubmissions = stored > 0 ? static_cast<uint64_t>(stored) : 0;
    const auto replies = [this](larkpost::AutoReplyOutcome outcome) {
        return AutoReplyOutcomes[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
    };
    status->ullAutoRepliesSent = replies(larkpost::AutoReplyOutcome::Sent);
    status->ullAutoRepliesSuppressed = replies(larkpost::AutoReplyOutcome::Suppressed);
    status->ullAutoRepliesNoAddress = replies(larkpost::AutoReplyOutcome::NoAddress);
    status->ullAutoRepliesFailed = replies(larkpost::AutoReplyOutcome::Failed);
    const auto webhooks = [this](larkpost::WebhookEnd end) {
        return WebhookAttempts[static_cast<size_t>(end)].load(std::memory_order_relaxed);
    };
    status->ullWebhooksQueued =
        snapshot->webhooks != nullptr ? static_cast<uint64_t>(snapshot->webhooks->Queued()) : 0;
    status->ullWebhookDelivered = webhooks(larkpost::WebhookEnd::Delivered);
    status->ullWebhookRetried = webhooks(larkpost::WebhookEnd::Retried);
    status->ullWebhookFailed = webhooks(larkpost::WebhookEnd::Failed);
    status->ullWebhookDisabled = webhooks(larkpost::WebhookEnd::Disabled);
    return true;
}

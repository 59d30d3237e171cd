// One attempt at a webhook: a POST of its JSON body with the three signed
// headers over libcurl, certificates verified, no redirect followed, within
// kWebhookRequestTimeoutMs, and how the receiver answered. The answer's body
// is read and dropped. Any thread; each call its own connection.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/webhook/webhook_signature.h"

namespace larkpost {

// The whole exchange, connection to the answer's end: a receiver should
// answer at once and work afterwards.
constexpr int64_t kWebhookRequestTimeoutMs = 15 * 1000;
constexpr long kWebhookGoneStatus = 410;  // the receiver wants no more of them

struct WebhookAnswer {
    long status = 0;    // the HTTP status, 0 when there was no answer
    std::string error;  // why there was none, or "HTTP <status>"
};

// POSTs `body` to `url` with `headers`. `timeoutMs` bounds it whole.
WebhookAnswer PostWebhook(const std::string& url, const WebhookHeaders& headers,
                          const std::string& body, int64_t timeoutMs = kWebhookRequestTimeoutMs);

}  // namespace larkpost

// The signature of a webhook as Standard Webhooks defines it: HMAC-SHA256
// under the form's key (the bytes its `whsec_` secret encodes) over
// "id.timestamp.body", sent as "v1," and the MAC in base64 in the
// webhook-signature header, beside webhook-id and webhook-timestamp (Unix
// seconds). A receiver recomputes it and refuses an old timestamp, so a
// delivery is signed afresh on every attempt. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

constexpr const char* kWebhookIdHeader = "webhook-id";
constexpr const char* kWebhookTimestampHeader = "webhook-timestamp";
constexpr const char* kWebhookSignatureHeader = "webhook-signature";

// The three headers of one attempt.
struct WebhookHeaders {
    std::string id;
    std::string timestamp;  // decimal Unix seconds
    std::string signature;  // "v1,<base64>"
};

// "v1," and base64(HMAC-SHA256(key, id + "." + timestamp + "." + body)).
std::string WebhookSignature(std::string_view key, std::string_view id, int64_t timestampSeconds,
                             std::string_view body);

// The headers of an attempt made at `timestampSeconds`.
WebhookHeaders SignWebhook(std::string_view key, std::string_view id, int64_t timestampSeconds,
                           std::string_view body);

// A new webhook id: "msg_" and 128 random bits as hex. The same on every
// attempt at one delivery, so that a receiver can drop a repeat.
std::string NewWebhookId();

}  // namespace larkpost

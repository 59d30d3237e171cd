// The JSON a webhook's receiver is sent for one submission, in the envelope
// Standard Webhooks' users expect:
//   {"type":"submission.created","timestamp":"2027-01-02T12:50:56Z",
//    "data":{"form":"contact","id":"sub_...","time":"2027-01-02T12:50:56Z",
//            "fields":[{"name":"email","value":"ann@example.org"}, ...],
//            "files":[{"name":"cv.pdf","type":"application/pdf","size":48213}]}}
// The fields in the order the form shows them; of the files their names,
// types and sizes only, never their bytes. Text that is not UTF-8 is sent
// with U+FFFD in place of each bad sequence. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkpost {

constexpr const char* kWebhookEventType = "submission.created";

struct WebhookFile {
    std::string name;
    std::string contentType;  // "" for none
    uint64_t bytes = 0;
};

struct WebhookEvent {
    std::string form;
    std::string id;                                           // the submission's id
    std::string time;                                         // RFC 3339, UTC
    std::vector<std::pair<std::string, std::string>> fields;  // name, value; in order
    std::vector<WebhookFile> files;
};

// The body above, compact, as it is signed and sent.
std::string WebhookPayload(const WebhookEvent& event);

}  // namespace larkpost

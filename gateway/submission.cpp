#include "gateway/submission.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>

namespace larkpost {

std::string NewSubmissionId() {
    unsigned char random[16];
    size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            std::abort();  // no random source: an id could repeat
        }
    }
    std::string id = "sub_";
    char hex[3];
    for (const unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        id += hex;
    }
    return id;
}

std::string SubmissionTimeText(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const std::string* FindSubmissionField(const Submission& submission, std::string_view name) {
    for (const FormField& field : submission.fields) {
        if (field.name == name) {
            return &field.value;
        }
    }
    return nullptr;
}

}  // namespace larkpost

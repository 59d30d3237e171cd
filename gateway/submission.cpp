#include "gateway/submission.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

const std::string* FindSubmissionField(const Submission& submission, std::string_view name) {
    for (const FormField& field : submission.fields) {
        if (field.name == name) {
            return &field.value;
        }
    }
    return nullptr;
}

}  // namespace larkpost

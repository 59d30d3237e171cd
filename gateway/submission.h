// One accepted submission of an operator's form as what follows it sees it
// (the mail's templates, the stored copy, the webhooks, the auto-reply): its
// id and time, the visitor's fields in the order shown, its files' names and
// sizes (never their bytes), the client and how its bot check went. Made
// once per SendForm on the request's thread, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/form/form_fields.h"

namespace larkpost {

struct SubmittedFile {
    std::string name;         // the safe file name
    std::string contentType;  // as the part named it ("" for none)
    uint64_t bytes = 0;       // before encoding
};

struct Submission {
    std::string id;      // "sub_" and 32 lowercase hex digits, random
    int64_t timeMs = 0;  // wall clock, ms since the epoch
    std::string form;    // the operator's form
    // The visitor's fields: subject and body when sent, then the rest as the
    // mail's text shows them (DefinedFormTextFields).
    std::vector<FormField> fields;
    std::vector<SubmittedFile> files;
    std::string client;          // the client address as the module judged it
    std::string botCheck;        // "none", "passed", "failed" or "verifier_error"
    std::string visitorAddress;  // the reply-to-field's address; "" when none
};

// A new submission id: "sub_" and 128 random bits as hex.
std::string NewSubmissionId();

// The value of the submission's field `name` (exactly), or null.
const std::string* FindSubmissionField(const Submission& submission, std::string_view name);

}  // namespace larkpost

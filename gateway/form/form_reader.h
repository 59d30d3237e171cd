// Reads one SendForm's body through its request context, as it arrives
// (lpbData, then ReadClient): application/x-www-form-urlencoded fields, or
// multipart/form-data fields and files, each file's bytes base64-encoded as
// they come so that only its encoded text is kept. The files are bounded by
// the policy's count and bytes while they are read. One request's thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gateway/form/form_fields.h"
#include "platform/server_context.h"
#include "platform/windows_types.h"

namespace larkpost {

struct FormFile {
    std::string fileName;     // SafeFileName of the name sent
    std::string contentType;  // as the part named it ("" for none); checked when rendered
    std::string encoded;      // base64 in lines of 76
    size_t bytes = 0;         // before encoding
};

struct FormSubmission {
    std::vector<FormField> fields;  // in form order
    std::vector<FormFile> files;    // in form order; a file input left empty is none
};

struct FormFileLimits {
    int maxFiles = 0;
    size_t maxBytes = 0;  // all files together, before encoding
};

// Why a body was refused: page 125 (more files than maxFiles; `first` the
// bound), 126 (more bytes; `first` the bound) or 128 (`first` why it can't be
// read: its type, its multipart form, a part without a form-data
// Content-Disposition naming a field, or a body that ended early).
struct FormReadRefusal {
    UINT page = 0;  // 0: read
    std::string first;
};

// Reads the body by the request's content type (none: form-encoded).
FormReadRefusal ReadFormSubmission(CHttpServerContext* pCtxt, const FormFileLimits& limits,
                                   FormSubmission* form);

}  // namespace larkpost

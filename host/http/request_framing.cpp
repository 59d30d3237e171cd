#include "host/http/request_framing.h"

#include <microhttpd.h>
#include <strings.h>

#include <string_view>

#include "host/response_rules.h"

namespace larkpost {

namespace {

// What a request's header fields say about where its body ends.
struct Framing {
    int content_lengths = 0;
    int transfer_encodings = 0;
    bool chunked = true;    // every Transfer-Encoding is exactly "chunked"
    bool bad_name = false;  // a field name that is no token, such as one with a blank before ":"
};

bool IsChunked(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value.size() == 7 && strncasecmp(value.data(), "chunked", 7) == 0;
}

MHD_Result NoteField(void* framing, MHD_ValueKind /*kind*/, const char* name, const char* value) {
    auto* f = static_cast<Framing*>(framing);
    if (!IsToken(name)) {
        f->bad_name = true;
    } else if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        ++f->content_lengths;
    } else if (strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++f->transfer_encodings;
        f->chunked = f->chunked && IsChunked(value != nullptr ? value : "");
    }
    return MHD_YES;
}

}  // namespace

bool HasSoundFraming(MHD_Connection* connection) {
    Framing f;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &NoteField, &f);
    if (f.bad_name || f.content_lengths > 1) {
        return false;
    }
    return f.transfer_encodings == 0 ||
           (f.transfer_encodings == 1 && f.chunked && f.content_lengths == 0);
}

}  // namespace larkpost

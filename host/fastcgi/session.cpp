/*
 * Turns one connection's FastCGI records into events for its caller, one request at a time. Handle
 * sorts the records: id 0 goes to Management, BEGIN_REQUEST opens a request, then PARAMS and STDIN
 * fill it, an empty record ending each stream. The stage moves from kIdle through kParams and
 * kBody to kComplete; Refuse jumps straight there. Replies the session owes collect in m_output.
 * The caller must call EndRequest once it has answered, or no later request can begin.
 */
#include "host/fastcgi/session.h"

#include "host/peer_address.h"

namespace larkpost {

namespace {

constexpr size_t kKeptBodyBytes = 64 * 1024;  // larger buffers are freed between requests

// A decimal CONTENT_LENGTH; false for anything else or an overflow.
bool ParseContentLength(std::string_view text, size_t* value) {
    if (text.empty()) {
        return false;
    }
    size_t total = 0;
    for (char ch : text) {
        // Stops before the multiply and add could wrap. With a 64-bit size_t the bound is
        // 1844674407370955160, and ten times that plus 9 still fits.
        if (ch < '0' || ch > '9' || total > (SIZE_MAX - 9) / 10) {
            return false;
        }
        total = total * 10 + static_cast<size_t>(ch - '0');
    }
    *value = total;
    return true;
}

}  // namespace

void FcgiRequest::Clear() {
    id = 0;
    keep_conn = false;
    method.clear();
    query.clear();
    content_type.clear();
    path_info.clear();
    remote_address.clear();
    path.clear();
    params.clear();
    has_content_length = false;
    content_length = 0;
    if (body.size() > kKeptBodyBytes) {
        body.Reset();
    } else {
        body.Clear();
    }
}

FcgiEvent FcgiSession::Handle(const FcgiRecord& record) {
    // Id 0 belongs to the connection, so its records are answered whatever stage the request is
    // in.
    if (record.request_id == 0) {
        return Management(record);
    }
    if (record.type == kFcgiBeginRequest) {
        return Begin(record);
    }
    bool mine = Active() && record.request_id == m_request.id;
    switch (record.type) {
        case kFcgiAbortRequest:
            if (!mine) {
                return FcgiEvent::kNone;
            }
            // END_REQUEST is queued before EndRequest, which zeroes the id it needs. At kComplete
            // the caller holds the request, so nothing is cleared under it and the caller still
            // has to end it.
            if (m_stage != Stage::kComplete) {
                AppendFcgiEndRequest(&m_output, m_request.id, 0, kFcgiRequestComplete);
                EndRequest();
            }
            return FcgiEvent::kAborted;
        case kFcgiParams:
        case kFcgiStdin:
            if (!mine || m_refusal != 0) {
                return FcgiEvent::kNone;  // the stream of a refused or ended request
            }
            if (record.type == kFcgiParams && m_stage == Stage::kParams) {
                return Params(record.content);
            }
            if (record.type == kFcgiStdin && m_stage == Stage::kBody) {
                return Stdin(record.content);
            }
            return FcgiEvent::kProtocolError;  // out of order, or after the request was whole
        case kFcgiEndRequest:
        case kFcgiStdout:
        case kFcgiStderr:
        case kFcgiData:  // a responder has no data stream
        case kFcgiGetValues:
        case kFcgiGetValuesResult:
        case kFcgiUnknownType:
            return FcgiEvent::kProtocolError;
        default:
            return FcgiEvent::kNone;  // a later protocol's record type: ignored
    }
}

FcgiEvent FcgiSession::Begin(const FcgiRecord& record) {
    // The fixed size also keeps the byte reads below in range.
    if (record.content.size() != 8) {
        return FcgiEvent::kProtocolError;
    }
    if (Active()) {
        if (record.request_id == m_request.id) {
            return FcgiEvent::kProtocolError;  // the id is still in use
        }
        AppendFcgiEndRequest(&m_output, record.request_id, 0, kFcgiCantMpxConn);
        return FcgiEvent::kNone;
    }
    // Goes through uint8_t because char may be signed. The role is big-endian: bytes 00 01 read as
    // 1.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(record.content[i]); };
    uint16_t role = static_cast<uint16_t>(byte(0) << 8 | byte(1));
    if (role != kFcgiResponder) {
        AppendFcgiEndRequest(&m_output, record.request_id, 0, kFcgiUnknownRole);
        return FcgiEvent::kNone;
    }
    // Clear comes before the id is stored, since it sets the id to 0. A rejected role returns
    // earlier and leaves the session idle.
    m_request.Clear();
    m_request.id = record.request_id;
    m_request.keep_conn = (byte(2) & kFcgiKeepConn) != 0;
    m_params.clear();
    m_refusal = 0;
    m_stage = Stage::kParams;
    return FcgiEvent::kBegun;
}

// Only collects, because a name or value may be split across records; parsing waits for the empty
// one.
FcgiEvent FcgiSession::Params(std::string_view content) {
    if (content.empty()) {
        return ParamsComplete();
    }
    // m_params never exceeds the limit, so the subtraction can't wrap. With a limit of 16384 and
    // 16000 bytes held, 384 more pass and 385 are refused.
    if (content.size() > m_limits.max_params_bytes - m_params.size()) {
        return Refuse(431);
    }
    m_params.append(content);
    return FcgiEvent::kNone;
}

FcgiEvent FcgiSession::ParamsComplete() {
    // The views taken from here on point into m_params, which must not change until the last of
    // them has been used; what outlives the loop's parsing is copied into r.
    std::string_view text = m_params;
    std::string_view name;
    std::string_view value;
    std::string_view content_length;
    bool conflicting_lengths = false;
    std::string_view request_uri;
    std::string_view script_name;
    FcgiRequest& r = m_request;
    for (;;) {
        FcgiPair got = NextNameValuePair(&text, &name, &value);
        if (got == FcgiPair::kEnd) {
            break;
        }
        if (got == FcgiPair::kMalformed) {
            return FcgiEvent::kProtocolError;
        }
        // A name given twice: the last one counts.
        if (name == "REQUEST_METHOD") {
            r.method.assign(value);
        } else if (name == "QUERY_STRING") {
            r.query.assign(value);
        } else if (name == "CONTENT_TYPE") {
            r.content_type.assign(value);
        } else if (name == "CONTENT_LENGTH") {
            // Two different lengths frame the body two ways (a front server may
            // repeat a parameter: the same value again is harmless; an empty
            // one says nothing).
            if (!value.empty()) {
                // Texts are compared, not numbers, so "5" then "05" conflicts. The flag stays set
                // even if a later value agrees.
                conflicting_lengths =
                    conflicting_lengths || (!content_length.empty() && value != content_length);
                content_length = value;
            }
        } else if (name == "PATH_INFO") {
            r.path_info.assign(value);
        } else if (name == "REMOTE_ADDR") {
            r.remote_address = CanonicalClientText(value);
        } else if (name == "REQUEST_URI") {
            request_uri = value;
        } else if (name == "SCRIPT_NAME") {
            script_name = value;
        }
    }
    std::string_view path = request_uri.empty() ? script_name : request_uri;
    // Set before the checks below, so a request they refuse still has its path. "/form?a=1" gives
    // "/form"; without a "?", find returns npos and the whole text stays.
    r.path.assign(path.substr(0, path.find('?')));
    for (const std::string* text_param : {&r.method, &r.query, &r.content_type, &r.path_info}) {
        if (text_param->find('\0') != std::string::npos) {
            return Refuse(400);  // the module reads them as zero-terminated texts
        }
    }
    if (r.method.empty()) {
        return Refuse(400);
    }
    // Without a length the request still goes on: the empty STDIN record alone marks the body's
    // end.
    if (!content_length.empty()) {
        if (conflicting_lengths || !ParseContentLength(content_length, &r.content_length)) {
            return Refuse(400);
        }
        // Checked before Reserve, so an announced length can't ask for more memory than the limit.
        if (r.content_length > m_limits.max_body_bytes) {
            return Refuse(413);
        }
        r.has_content_length = true;
        if (!r.body.Reserve(r.content_length)) {
            return FcgiEvent::kProtocolError;  // out of memory: give up the connection
        }
    }
    r.params.swap(m_params);  // both keep their buffers for the next request
    m_params.clear();
    m_stage = Stage::kBody;
    return FcgiEvent::kNone;
}

FcgiEvent FcgiSession::Stdin(std::string_view content) {
    FcgiRequest& r = m_request;
    if (content.empty()) {
        // Announcing 10 bytes and sending 8 or 12 both end here; a surplus within max_body_bytes
        // is noticed only when the stream closes.
        if (r.has_content_length && r.body.size() != r.content_length) {
            return Refuse(400);  // the body is not the one announced
        }
        m_stage = Stage::kComplete;
        return FcgiEvent::kReady;
    }
    if (content.size() > m_limits.max_body_bytes - r.body.size()) {
        return Refuse(413);
    }
    if (!r.body.Append(content.data(), content.size())) {
        return FcgiEvent::kProtocolError;
    }
    return FcgiEvent::kNone;
}

FcgiEvent FcgiSession::Management(const FcgiRecord& record) {
    if (record.type != kFcgiGetValues) {
        AppendFcgiUnknownType(&m_output, record.type);
        return FcgiEvent::kNone;
    }
    std::string_view text = record.content;
    std::string_view name;
    std::string_view value;
    std::string reply;
    bool answered[3] = {false, false, false};  // each variable once, however often asked
    std::string connections = std::to_string(m_limits.max_connections);
    for (;;) {
        FcgiPair got = NextNameValuePair(&text, &name, &value);
        if (got == FcgiPair::kEnd) {
            break;
        }
        if (got == FcgiPair::kMalformed) {
            return FcgiEvent::kProtocolError;
        }
        // Connections and requests get the same number, as each connection carries one request.
        // The "0" for FCGI_MPXS_CONNS matches Begin, which turns a second request away.
        int slot = name == "FCGI_MAX_CONNS"    ? 0
                   : name == "FCGI_MAX_REQS"   ? 1
                   : name == "FCGI_MPXS_CONNS" ? 2
                                               : -1;
        if (slot < 0 || answered[slot]) {
            continue;  // unknown variables are left out of the reply
        }
        answered[slot] = true;
        AppendNameValuePair(&reply, name, slot == 2 ? std::string_view("0") : connections);
    }
    // One record answers the whole query, even if no name in it was known; a malformed pair has
    // returned earlier with nothing queued.
    AppendFcgiRecord(&m_output, kFcgiGetValuesResult, 0, reply);
    return FcgiEvent::kNone;
}

// The request stays active and keeps its id until EndRequest. A non-zero m_refusal makes Handle
// drop the rest of its streams, which the peer may already have sent.
FcgiEvent FcgiSession::Refuse(int status) {
    m_refusal = status;
    m_params.clear();
    m_stage = Stage::kComplete;
    return FcgiEvent::kRefused;
}

// Leaves m_output alone, as it may still hold this request's END_REQUEST.
void FcgiSession::EndRequest() {
    m_request.Clear();
    m_params.clear();
    m_refusal = 0;
    m_stage = Stage::kIdle;
}

}  // namespace larkpost

#include "platform/http_error_page.h"

#include "platform/html_escape.h"

namespace larkpost {
namespace {

constexpr const char* kBadRequestBefore =
    "<BODY><H1>BAD REQUEST</H1><P>Your client sent a request that this server didn't "
    "understand.<br>Request: ";
constexpr const char* kBadRequestAfter = "\r\n";
constexpr const char* kNotImplementedBefore =
    "<BODY><H1>NOT IMPLEMENTED</H1>The server is unable to perform the method <b>";
constexpr const char* kNotImplementedAfter = "</b> at this time.</BODY>\r\n";
constexpr const char* kServerError =
    "<BODY><H1>SERVER ERROR</H1>The server encountered an internal error or misconfiguration "
    "and was unable to complete your request.</BODY>\r\n";
constexpr const char* kPageEnd = "</body></html>";

// A text of 300 bytes shows its first 256, escaped, and then the cut mark; one of 256 bytes or
// fewer gets no mark.
void AppendEchoed(CString& page, std::string_view echoed) {
    AppendHtmlEscapedCut(page, echoed, kMaxEchoedRequestBytes);
}

}  // namespace

CString StatusLine(DWORD status) {
    const char* reason = "Internal Server Error";
    switch (status) {
        case kHttpOk:
            reason = "OK";
            break;
        case kHttpBadRequest:
            reason = "Bad Request";
            break;
        case kHttpForbidden:
            reason = "Forbidden";
            break;
        case kHttpNotFound:
            reason = "Not Found";
            break;
        case kHttpTooManyRequests:
            reason = "Too Many Requests";
            break;
        case kHttpNotImplemented:
            reason = "Not Implemented";
            break;
        case kHttpBadGateway:
            reason = "Bad Gateway";
            break;
        case kHttpServiceUnavailable:
            reason = "Service Unavailable";
            break;
        default:
            status = kHttpServerError;
            break;
    }
    CString line;
    line.Format("%u %s", static_cast<unsigned>(status), reason);
    return line;
}

CString ErrorPageText(DWORD status, std::string_view echoed) {
    CString page;
    page.Format("<HEAD><TITLE>HTTP Error %u</TITLE></HEAD>", static_cast<unsigned>(status));
    switch (status) {
        case kHttpBadRequest:
            page += kBadRequestBefore;
            AppendEchoed(page, echoed);
            page += kBadRequestAfter;
            break;
        case kHttpNotImplemented:
            page += kNotImplementedBefore;
            AppendEchoed(page, echoed);
            page += kNotImplementedAfter;
            break;
        default:
            page += kServerError;
            break;
    }
    page += kPageEnd;
    return page;
}

}  // namespace larkpost

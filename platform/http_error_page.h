// The status lines and the framework's own error pages (400, 501, 500) that
// answer a request the dispatch refuses. Pure functions; any thread.
#pragma once

#include <string_view>

#include "platform/cstring.h"
#include "platform/windows_types.h"

namespace larkpost {

constexpr DWORD kHttpOk = 200;
constexpr DWORD kHttpBadRequest = 400;
constexpr DWORD kHttpForbidden = 403;
constexpr DWORD kHttpNotFound = 404;
constexpr DWORD kHttpTooManyRequests = 429;
constexpr DWORD kHttpServerError = 500;
constexpr DWORD kHttpNotImplemented = 501;
constexpr DWORD kHttpBadGateway = 502;
constexpr DWORD kHttpServiceUnavailable = 503;

// At most this many bytes of the request's text are repeated on an error page
// (before escaping, then a mark that it was cut), so a huge query text cannot
// make a huge page.
constexpr size_t kMaxEchoedRequestBytes = 256;

// "200 OK", "400 Bad Request", "403 Forbidden", "429 Too Many Requests",
// "501 Not Implemented", "502 Bad Gateway", "500 Internal Server Error".
CString StatusLine(DWORD status);

// The error page of `status`: the title line with the number, the status's
// message with `echoed` (untrusted request text: cut to kMaxEchoedRequestBytes
// and HTML-escaped) where it repeats the request, and the closing tags.
CString ErrorPageText(DWORD status, std::string_view echoed);

}  // namespace larkpost

// Writes an answer as the CGI-style response a front server reads from a
// FastCGI STDOUT stream: a "Status:" line, the checked header lines, the
// host's Content-Length, the body, then END_REQUEST. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/extension_request.h"

namespace larkpost {

// True for fields that steer the front server rather than the browser: the
// CGI "Status" field (the host writes its own) and nginx's X-Accel-* fields.
// A module's copies are dropped, as the HTTP front drops its framing fields.
bool IsFrontServerControlHeader(std::string_view name);

// The module's answer, already checked by the request adapter.
void AppendFcgiModuleAnswer(std::string* out, uint16_t request_id,
                            const ExtensionResponse& response);

// One of the host's own pages (host_pages.h) with status `status`; a 503
// tells the client when to try again.
void AppendFcgiHostAnswer(std::string* out, uint16_t request_id, int status);

}  // namespace larkpost

// The limits both fronts enforce and their defaults: one place, so the HTTP
// and FastCGI fronts refuse the same requests. Constants only; any thread.
#pragma once

#include <cstddef>

namespace larkpost {

constexpr size_t kDefaultMaxBodyBytes = 1u << 20;  // a form post is a few KiB
constexpr size_t kDefaultMaxHeaderBytes = 16384;   // request line and header fields
constexpr unsigned kDefaultMaxConnections = 512;   // per front; lowered to fit the descriptors
constexpr unsigned kDefaultIdleTimeoutS = 30;      // to deliver a request, or between requests
constexpr unsigned kRetryAfterS = 2;               // told to clients refused with 503

}  // namespace larkpost

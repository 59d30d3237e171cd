// The limits both fronts enforce and their defaults: one place, so the HTTP
// and FastCGI fronts refuse the same requests. Constants only; any thread.
#pragma once

#include <cstddef>

namespace larkpost {

// A form post is a few KiB, but a body of 1 MiB of text must pass: URL-encoded
// it grows to about 1.3 MiB for prose and 3 MiB at most (every byte "%XX").
constexpr size_t kDefaultMaxBodyBytes = 4u << 20;
constexpr size_t kDefaultMaxHeaderBytes = 16384;  // request line and header fields
constexpr unsigned kDefaultMaxConnections = 512;  // per front; lowered to fit the descriptors
constexpr unsigned kDefaultIdleTimeoutS = 30;     // to deliver a request, or between requests
constexpr unsigned kRetryAfterS = 2;              // told to clients refused with 503

}  // namespace larkpost

// The host's own answers, the same through every front: the pages it sends
// when it refuses a request itself, before or instead of the module.
// Constants only; any thread.
#pragma once

#include <string_view>

namespace larkpost {

constexpr std::string_view kBadRequestPage =
    "<html><head><title>400 Bad Request</title></head>"
    "<body><h1>Bad Request</h1></body></html>\n";
constexpr std::string_view kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";
constexpr std::string_view kTooLargePage =
    "<html><head><title>413 Content Too Large</title></head>"
    "<body><h1>Content Too Large</h1></body></html>\n";
constexpr std::string_view kHeaderTooLargePage =
    "<html><head><title>431 Request Header Fields Too Large</title></head>"
    "<body><h1>Request Header Fields Too Large</h1></body></html>\n";
constexpr std::string_view kUnavailablePage =
    "<html><head><title>503 Service Unavailable</title></head>"
    "<body><h1>Service Unavailable</h1><p>Please try again in a moment.</p></body></html>\n";

// The page for one of the statuses above; the 400 page for any other.
constexpr std::string_view HostPageFor(int status) {
    switch (status) {
        case 404:
            return kNotFoundPage;
        case 413:
            return kTooLargePage;
        case 431:
            return kHeaderTooLargePage;
        case 503:
            return kUnavailablePage;
        default:
            return kBadRequestPage;
    }
}

}  // namespace larkpost

// What libmicrohttpd says through its logger, as one line of text: the
// message formatted into a bounded buffer, its trailing line ends dropped.
// Both of the host's libmicrohttpd daemons log through it.
#pragma once

#include <cstdarg>
#include <string>

namespace larkpost {

[[gnu::format(printf, 1, 0)]] std::string LibraryLogLine(const char* format, va_list args);

}  // namespace larkpost

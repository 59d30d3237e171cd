/*
 * Formats into a stack buffer, clips what doesn't fit and strips the line ends.
 */
#include "host/http/library_log.h"

#include <algorithm>
#include <cstdio>

namespace larkpost {

std::string LibraryLogLine(const char* format, va_list args) {
    char text[512];
    const int written = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the full length: 600 is clipped to 511, and a negative result gives an
    // empty line.
    std::string line(text, written < 0 ? 0 : std::min<size_t>(written, sizeof text - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

}  // namespace larkpost

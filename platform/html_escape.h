// HTML escaping of texts that come from outside (query texts, reply texts)
// before they are put into a page. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/cstring.h"

namespace larkpost {

// Appends `text` to `out` with "&", "<", ">" and the double quote written as
// their character references; every other byte is copied unchanged.
void AppendHtmlEscaped(CString& out, std::string_view text);

// Marks an echoed text that was cut. A character reference, so no text from
// outside can forge it: its own "&" would be escaped.
constexpr std::string_view kCutMark = "&hellip;";

// Appends at most `max_bytes` of `text`, cut before escaping, so that the
// escaped text is at most 6 * max_bytes bytes; then kCutMark when `text` was
// longer.
void AppendHtmlEscapedCut(CString& out, std::string_view text, size_t max_bytes);

}  // namespace larkpost

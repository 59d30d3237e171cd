// HTML escaping of texts that come from outside (query texts, reply texts)
// before they are put into a page. Pure functions; any thread.
#pragma once

#include <string_view>

#include "platform/cstring.h"

namespace larkpost {

// Appends `text` to `out` with "&", "<", ">" and the double quote written as
// their character references; every other byte is copied unchanged.
void AppendHtmlEscaped(CString& out, std::string_view text);

}  // namespace larkpost

// The module's HTML pages: a page resource loaded by number, and the pages
// with placeholders filled from two texts. Reads only the module's constant
// resources; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/cstring.h"
#include "platform/html_escape.h"
#include "platform/resources.h"

// The text of HTML page `id` of `module`, up to its first zero byte; an empty
// text when there is no such page or it can't be loaded.
CString LoadHtmlPage(UINT id, HINSTANCE module = AfxGetResourceHandle());

// Page `id` with "%1" replaced by `first` and "%2" by `second`, both
// HTML-escaped; see larkpost::FillPlaceholders.
CString FormatHtmlPage(UINT id, const CString& first, const CString& second);

namespace larkpost {

// At most this many bytes of each inserted text appear on a page, cut before
// escaping and then marked with kCutMark: a whole 1 MiB server reply or form
// value would make a page of megabytes.
constexpr size_t kMaxEchoedValueBytes = 256;
// The most one inserted text can add to a page (every byte a "&quot;", and
// the mark): a filled page is at most its stored text plus twice this.
constexpr size_t kMaxInsertedPageBytes = 6 * kMaxEchoedValueBytes + kCutMark.size();

// One pass over `page`: "%" and a digit 1-9 or a capital A-Z stands for
// value 1 to 35; value 1 becomes `first`, value 2 `second`, any other a
// single "?". Inserted texts (untrusted: reply texts from a mail server,
// refused form values) are cut to kMaxEchoedValueBytes, have "&", "<", ">"
// and the double quote escaped, and are not scanned again.
// Any other "%" is copied as it is.
CString FillPlaceholders(std::string_view page, std::string_view first, std::string_view second);

}  // namespace larkpost

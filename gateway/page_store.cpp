/*
 * Loads HTML pages from the module's resources and fills their placeholders with two escaped,
 * shortened texts. FormatHtmlPage hands what LoadHtmlPage returns straight to FillPlaceholders, so
 * a page that can't be loaded comes out as an empty text, with no separate error. Nothing is kept
 * between calls.
 */
#include "gateway/page_store.h"

#include <cstring>
#include <vector>

#include "platform/html_escape.h"

CString LoadHtmlPage(UINT id, HINSTANCE module) {
    HRSRC resource = FindResource(module, id, RT_HTML);
    if (resource == nullptr) {
        return CString();
    }
    const DWORD size = SizeofResource(module, resource);
    HGLOBAL loaded = LoadResource(module, resource);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        return CString();
    }
    // One byte more than the resource, for the zero that ends the text even when the page holds
    // none.
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::memcpy(buffer.data(), bytes, size);
    buffer[size] = '\0';
    return CString(buffer.data());
}

CString FormatHtmlPage(UINT id, const CString& first, const CString& second) {
    return larkpost::FillPlaceholders(LoadHtmlPage(id).View(), first.View(), second.View());
}

namespace larkpost {
namespace {

// The value a placeholder character stands for (1 to 35), or 0 for none.
int PlaceholderValue(char ch) {
    if (ch >= '1' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'Z') {
        return ch - 'A' + 10;
    }
    return 0;
}

}  // namespace

CString FillPlaceholders(std::string_view page, std::string_view first, std::string_view second) {
    CString out;
    size_t plainFrom = 0;
    // Testing i + 1 keeps page[i + 1] in range: a "%" as the last byte is plain text, and an empty
    // page skips the loop.
    for (size_t i = 0; i + 1 < page.size(); ++i) {
        if (page[i] != '%') {
            continue;
        }
        const int value = PlaceholderValue(page[i + 1]);
        if (value == 0) {
            continue;
        }
        out.Append(page.data() + plainFrom, static_cast<int>(i - plainFrom));
        if (value == 1) {
            AppendHtmlEscapedCut(out, first, kMaxEchoedValueBytes);
        } else if (value == 2) {
            AppendHtmlEscapedCut(out, second, kMaxEchoedValueBytes);
        } else {
            out += '?';
        }
        // Steps over the placeholder's second character: in "a%1b" the match at 1 moves i to 2 and
        // plainFrom to 3, the "b".
        ++i;
        plainFrom = i + 1;
    }
    out.Append(page.data() + plainFrom, static_cast<int>(page.size() - plainFrom));
    return out;
}

}  // namespace larkpost

/*
 * Escapes text in one pass: runs of plain bytes are appended whole, and a reference goes in
 * wherever one of the four special characters stands. The cutting variant shortens the raw text
 * first, so the cut can't split a reference.
 */
#include "platform/html_escape.h"

namespace larkpost {

void AppendHtmlEscaped(CString& out, std::string_view text) {
    size_t plainFrom = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* reference = nullptr;
        switch (text[i]) {
            case '&':
                reference = "&amp;";
                break;
            case '<':
                reference = "&lt;";
                break;
            case '>':
                reference = "&gt;";
                break;
            case '"':
                reference = "&quot;";
                break;
            default:
                continue;
        }
        // For "a<b" this appends "a" at i = 1, then "&lt;", and plainFrom becomes 2; the append
        // after the loop adds "b".
        out.Append(text.data() + plainFrom, static_cast<int>(i - plainFrom));
        out += reference;
        plainFrom = i + 1;
    }
    out.Append(text.data() + plainFrom, static_cast<int>(text.size() - plainFrom));
}

void AppendHtmlEscapedCut(CString& out, std::string_view text, size_t max_bytes) {
    AppendHtmlEscaped(out, text.substr(0, max_bytes));
    if (text.size() > max_bytes) {
        out.Append(kCutMark.data(), static_cast<int>(kCutMark.size()));
    }
}

}  // namespace larkpost

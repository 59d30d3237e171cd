// Body preparation of CMailMessage: line ends made CR LF, then dot-stuffing.
#include <string>
#include <string_view>
#include <utility>

#include "message/mail_message.h"

namespace {

// Every lone LF and every lone CR becomes CR LF; CR LF pairs stay as they are.
// Copies the text between line ends in runs.
std::string WithCrLfLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos) {
            out.append(text.substr(from));
            break;
        }
        out.append(text.substr(from, end - from));
        out.append("\r\n");
        from = end + 1;
        if (text[end] == '\r' && from < text.size() && text[from] == '\n') {
            ++from;
        }
    }
    return out;
}

}  // namespace

void CMailMessage::SetBody(const CString& text) {
    Body = CString(WithCrLfLineEnds(text.View()));
    StuffDots(Body);
}

void CMailMessage::StuffDots(CString& text) {
    // A line begins at the first character and after every LF; only those
    // positions are looked at, and the text between them is copied in runs.
    const std::string_view in = text.View();
    std::string out;
    size_t copied = 0;  // input before this position is in `out` already
    for (size_t start = 0; start < in.size();) {
        if (in[start] == '.') {
            if (out.empty()) {
                out.reserve(in.size() + in.size() / 16 + 1);
            }
            out.append(in.substr(copied, start - copied));
            out += '.';
            copied = start;
        }
        const size_t lineFeed = in.find('\n', start);
        if (lineFeed == std::string_view::npos) {
            break;
        }
        start = lineFeed + 1;
    }
    if (copied == 0 && out.empty()) {
        return;  // no line begins with a dot
    }
    out.append(in.substr(copied));
    text = CString(std::move(out));
}

// Body preparation of CMailMessage: line ends made CR LF, then dot-stuffing.
#include <string>
#include <string_view>

#include "message/mail_message.h"

namespace {

// Every lone LF and every lone CR becomes CR LF; CR LF pairs stay as they are.
std::string WithCrLfLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (ch == '\n') {
            out += "\r\n";
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

void CMailMessage::SetBody(const CString& text) {
    Body = CString(std::string_view(WithCrLfLineEnds(text.View())));
    StuffDots(Body);
}

void CMailMessage::StuffDots(CString& text) {
    const std::string_view in = text.View();
    size_t extra = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '.' && (i == 0 || in[i - 1] == '\n')) {
            ++extra;
        }
    }
    if (extra == 0) {
        return;
    }
    std::string out;
    out.reserve(in.size() + extra);
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '.' && (i == 0 || in[i - 1] == '\n')) {
            out += '.';
        }
        out += in[i];
    }
    text = CString(std::string_view(out));
}

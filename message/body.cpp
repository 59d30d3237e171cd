// Body preparation of CMailMessage: line ends made CR LF, then dot-stuffing.
#include <string>
#include <string_view>
#include <utility>

#include "message/mail_message.h"

namespace {

// Every lone LF and every lone CR becomes CR LF; CR LF pairs stay as they are.
// The text between line ends is copied in runs.
std::string WithCrLfLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const char* const end = text.data() + text.size();
    const char* run = text.data();
    for (const char* p = run; p != end; ++p) {
        if (*p != '\r' && *p != '\n') {
            continue;
        }
        out.append(run, static_cast<size_t>(p - run));
        out.append("\r\n", 2);
        if (*p == '\r' && p + 1 != end && p[1] == '\n') {
            ++p;
        }
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
    return out;
}

}  // namespace

void CMailMessage::SetBody(const CString& text) {
    Body = CString(WithCrLfLineEnds(text.View()));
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
    text = CString(std::move(out));
}

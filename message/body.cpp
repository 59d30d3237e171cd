// Body preparation: line ends made CR LF and line-initial dots doubled in one
// pass, into the stored Body or on the way to the wire.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "message/body_text.h"
#include "message/mail_message.h"
#include "message/mime_text.h"

namespace larkpost {

BodyShape MeasureBody(std::string_view typed) {
    BodyShape shape;
    size_t line = 0;  // octets of the prepared line so far
    bool lineStart = true;
    unsigned char high = 0;
    const size_t size = typed.size();
    for (size_t i = 0; i < size; ++i) {
        const char ch = typed[i];
        high |= static_cast<unsigned char>(ch);
        if (ch == '\r' || ch == '\n') {
            shape.longestLine = std::max(shape.longestLine, line);
            if (ch == '\r' && i + 1 < size && typed[i + 1] == '\n') {
                ++i;
            } else {
                ++shape.preparedLength;  // a lone CR or LF grows into CR LF
            }
            line = 0;
            lineStart = true;
            continue;
        }
        if (lineStart && ch == '.') {
            ++line;
            ++shape.preparedLength;
        }
        lineStart = false;
        ++line;
    }
    shape.longestLine = std::max(shape.longestLine, line);
    shape.preparedLength += size;
    shape.eightBit = (high & 0x80) != 0;
    return shape;
}

bool WritePreparedBody(std::string_view typed, ChunkWriter& out) {
    const char* p = typed.data();
    const char* const end = p + typed.size();
    const char* run = p;  // typed bytes that go out as they are
    bool lineStart = true;
    while (p != end) {
        const char ch = *p;
        if (ch == '\r' || ch == '\n') {
            out.Put(run, static_cast<size_t>(p - run));
            out.Put("\r\n", 2);
            if (ch == '\r' && p + 1 != end && p[1] == '\n') {
                ++p;
            }
            run = ++p;
            lineStart = true;
            continue;
        }
        if (lineStart && ch == '.') {
            out.Put('.');  // the dot itself leaves with the run
        }
        lineStart = false;
        ++p;
    }
    out.Put(run, static_cast<size_t>(end - run));
    return !out.Failed();
}

}  // namespace larkpost

void CMailMessage::SetBody(const CString& text) {
    SetBody(text.View());
}

void CMailMessage::SetBody(const char* text) {
    SetBody(std::string_view(text != nullptr ? text : ""));
}

void CMailMessage::SetBody(std::string_view text) {
    std::string prepared;
    prepared.reserve(larkpost::MeasureBody(text).preparedLength);
    larkpost::StringChunkWriter out(&prepared);
    larkpost::WritePreparedBody(text, out);
    Body = CString(std::move(prepared));
    BodyReference = {};
}

void CMailMessage::SetBodyReference(std::string_view text) {
    Body.Empty();
    BodyReference = text;
    ReferenceShape = larkpost::MeasureBody(text);
}

bool CMailMessage::BodyNeedsQuotedPrintable() const {
    if (!BodyReference.empty()) {
        return ReferenceShape.longestLine > larkpost::kMaxLineOctets;
    }
    return larkpost::NeedsQuotedPrintable(Body.View());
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

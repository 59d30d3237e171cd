// The body of CMailMessage: stored prepared (SetBody, one pass into one
// allocation), or referred to and prepared on the way to the wire.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "message/body_text.h"
#include "message/mail_message.h"
#include "message/mime_text.h"

void CMailMessage::SetBody(const CString& text) {
    SetBody(text.View());
}

// A null pointer is taken as an empty body.
void CMailMessage::SetBody(const char* text) {
    SetBody(std::string_view(text != nullptr ? text : ""));
}

// Measuring first gives the exact prepared length, so the string is reserved once and the
// unbuffered writer appends straight into it.
void CMailMessage::SetBody(std::string_view text) {
    std::string prepared;
    prepared.reserve(larkpost::MeasureBody(text).preparedLength);
    larkpost::StringChunkWriter out(&prepared);
    larkpost::WritePreparedBody(text, out);
    Body = CString(std::move(prepared));
    // The queries below look at BodyReference first, so a reference left here would hide the new
    // Body.
    BodyReference = {};
}

void CMailMessage::SetHtmlAlternative(std::string_view html) {
    std::string prepared;
    prepared.reserve(larkpost::MeasureBody(html).preparedLength);
    larkpost::StringChunkWriter out(&prepared);
    larkpost::WritePreparedBody(html, out);
    HtmlAlternativeText = CString(std::move(prepared));
    HtmlAlternativeSet = true;
}

void CMailMessage::SetBodyReference(std::string_view text, larkpost::BodyForm form) {
    Body.Empty();
    BodyReference = text;
    ReferenceForm = form;
    std::lock_guard lock(ShapeLock);
    // The cached shape belongs to the earlier text and form; the next query measures again.
    ShapeKnown = false;
}

void CMailMessage::PrepareBody() const {
    ReferenceShapeNow();
}

// The lock is held through the measuring, so callers arriving together wait for one pass instead
// of each making their own.
const larkpost::BodyShape& CMailMessage::ReferenceShapeNow() const {
    std::lock_guard lock(ShapeLock);
    if (!ShapeKnown) {
        ReferenceShape = larkpost::MeasureBody(BodyReference, ReferenceForm);
        ShapeKnown = true;
    }
    return ReferenceShape;
}

bool CMailMessage::BodyNeedsQuotedPrintable() const {
    if (!BodyReference.empty()) {
        // longestLine includes the stuffed dot but not the CR LF: a line of exactly kMaxLineOctets
        // that begins with a dot counts one over.
        return ReferenceShapeNow().longestLine > larkpost::kMaxLineOctets;
    }
    return larkpost::NeedsQuotedPrintable(Body.View());
}

const char* CMailMessage::BodyCharset() const {
    if (BodyReference.empty()) {
        return larkpost::CharsetOf(Body.View());
    }
    // Plain ASCII keeps utf8 true, so it gets kUtf8Charset too.
    return ReferenceShapeNow().utf8 ? larkpost::kUtf8Charset : larkpost::kWindows1252Charset;
}

bool CMailMessage::BodyHoldsEightBit() const {
    return BodyReference.empty() ? larkpost::HoldsEightBit(Body.View())
                                 : ReferenceShapeNow().eightBit;
}

// Only the start of the text or an LF opens a line here; a lone CR does not. ".a\r\n..b" has two
// such dots and grows from 7 to 9 bytes. A second call would stuff again.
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

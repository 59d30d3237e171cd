// Construction and the header block of CMailMessage.
#include "message/mail_message.h"

#include <string>
#include <string_view>
#include <vector>

#include "message/date_text.h"
#include "message/header_folding.h"
#include "message/host_name.h"
#include "message/message_id.h"
#include "message/mime_parts.h"
#include "message/mime_text.h"
#include "platform/ctime.h"

namespace {

using larkpost::FoldPoint;

constexpr std::string_view kSubjectField = "Subject: ";

// What the values of one header block hold outside US-ASCII.
struct EightBitSeen {
    bool any = false;      // a byte of 0x80 or above
    bool notUtf8 = false;  // in a value that is not UTF-8

    void Note(std::string_view value) {
        if (larkpost::HoldsEightBit(value)) {
            any = true;
            notUtf8 = notUtf8 || !larkpost::IsValidUtf8(value);
        }
    }
};

// A header value as it goes into its line: up to its first zero byte (as a C
// text ends), with every CR and LF a blank, so that no value can end its line
// or add lines to the block.
std::string HeaderValue(std::string_view value) {
    std::string text(value.substr(0, value.find('\0')));
    for (char& ch : text) {
        if (ch == '\r' || ch == '\n') {
            ch = ' ';
        }
    }
    return text;
}

// The display texts of one list, joined with "," and no blank.
CString JoinDisplayTexts(const CArray<CMailAddress>& list) {
    CString text;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += list[i].GetDisplayText();
    }
    return text;
}

// Appends "Field: " and the display texts of `list` joined by "," with its
// CR LF. A display name with bytes outside US-ASCII becomes encoded-words in
// its charset (raw 8-bit text inside an address field is undecodable to a
// reader of RFC 5322, unlike in the unstructured Subject); a line over
// the limit folds after the commas and at blanks before an address's "<",
// never inside an address. Like one C text, the value ends at the first zero
// byte of the joined text.
void AppendAddressLine(std::string* header, std::string_view field,
                       const CArray<CMailAddress>& list, EightBitSeen* seen) {
    std::string line(field);
    line += ": ";
    std::vector<FoldPoint> points;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        if (i > 0) {
            line += ',';
            points.push_back({line.size(), true});
        }
        const CMailAddress& entry = list[i];
        const std::string address = HeaderValue(entry.EmailAddress.View());
        seen->Note(address);
        if (entry.FriendlyName.IsEmpty()) {
            line += address;
            if (entry.EmailAddress.View().find('\0') != std::string_view::npos) {
                break;  // the joined text ends here
            }
            continue;
        }
        std::string name = HeaderValue(entry.FriendlyName.View());
        seen->Note(name);
        if (larkpost::HoldsEightBit(name)) {
            name = larkpost::EncodeWords(name, larkpost::CharsetOf(name),
                                         larkpost::kMaxEncodedWordLength, " ");
        }
        const size_t nameStart = line.size();
        line += name;
        line += " <";
        larkpost::AddBlankFoldPoints(std::string_view(line).substr(nameStart), nameStart, &points);
        line += address;
        line += '>';
    }
    std::string folded;
    larkpost::FoldHeaderLine(line, points, &folded);
    *header += folded;
    *header += "\r\n";
}

// Appends the Subject line: as it is; folded at blanks when over the limit;
// as encoded-words when it is not UTF-8, or has no blanks that fold it within
// the limit.
void AppendSubjectLine(std::string* header, std::string_view subject, EightBitSeen* seen) {
    const std::string value = HeaderValue(subject);
    seen->Note(value);
    const std::string line = std::string(kSubjectField) + value;
    std::string folded;
    const bool notUtf8 = larkpost::HoldsEightBit(value) && !larkpost::IsValidUtf8(value);
    if (!notUtf8) {
        std::vector<FoldPoint> points;
        larkpost::AddBlankFoldPoints(value, kSubjectField.size(), &points);
        if (larkpost::FoldHeaderLine(line, points, &folded)) {
            *header += folded;
            *header += "\r\n";
            return;
        }
    }
    *header += kSubjectField;
    *header +=
        larkpost::EncodeWords(value, larkpost::CharsetOf(value),
                              larkpost::kEncodedWordLineLength - kSubjectField.size(), "\r\n ");
    *header += "\r\n";
}

// Appends the MIME lines of a plain-text message whose text is not plain
// short-lined ASCII: the body's charset (or, for an ASCII body, that of the
// header's text) and how the body travels. Nothing for plain ASCII.
// `bodyCharset` is that of an 8-bit body.
void AppendTextLabels(std::string* header, bool bodyEightBit, const char* bodyCharset,
                      bool quotedPrintable, const EightBitSeen& seen) {
    if (!seen.any && !bodyEightBit && !quotedPrintable) {
        return;
    }
    const char* charset = bodyEightBit   ? bodyCharset
                          : seen.notUtf8 ? larkpost::kWindows1252Charset
                          : seen.any     ? larkpost::kUtf8Charset
                                         : larkpost::kAsciiCharset;
    *header += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=";
    *header += charset;
    *header += "\r\nContent-Transfer-Encoding: ";
    *header += quotedPrintable ? "quoted-printable" : "8bit";
    *header += "\r\n";
}

}  // namespace

CMailMessage::CMailMessage() : XMailer("Tavimere v1.3") {}

CMailMessage::~CMailMessage() = default;

CString CMailMessage::BuildHeader() const {
    const CString date = larkpost::FormatDateText(CTime::GetCurrentTime().GetTime());
    EightBitSeen seen;
    std::string header;
    CArray<CMailAddress> sender;
    sender.Add(From);
    AppendAddressLine(&header, "From", sender, &seen);
    AppendAddressLine(&header, "To", ToRecipients, &seen);
    if (!JoinDisplayTexts(CcRecipients).IsEmpty()) {
        AppendAddressLine(&header, "Cc", CcRecipients, &seen);
    }
    AppendSubjectLine(&header, Subject.View(), &seen);
    header += "Date: ";
    header += date.View();
    header += "\r\nX-Mailer: ";
    header += HeaderValue(XMailer.View());
    header += "\r\n";
    if (!ReplyTo.EmailAddress.IsEmpty()) {
        CArray<CMailAddress> replyTo;
        replyTo.Add(ReplyTo);
        AppendAddressLine(&header, "Reply-To", replyTo, &seen);
    }
    header += "Message-ID: ";
    header += larkpost::NewMessageId(larkpost::ChooseMessageIdDomain(
        larkpost::LocalFullyQualifiedName(), From.EmailAddress.View()));
    header += "\r\n";
    if (!Attachments.IsEmpty()) {
        header += "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"";
        header += larkpost::MultipartBoundary(*this);
        header += "\"\r\n";
    } else {
        const bool eightBit = BodyHoldsEightBit();
        AppendTextLabels(&header, eightBit, eightBit ? BodyCharset() : larkpost::kAsciiCharset,
                         BodyNeedsQuotedPrintable(), seen);
    }
    header += "\r\n";
    return CString(std::move(header));
}

// Construction and the header block of CMailMessage.
#include "message/mail_message.h"

#include <string>
#include <string_view>
#include <vector>

#include "message/date_text.h"
#include "message/encoded_header.h"
#include "message/header_folding.h"
#include "message/host_name.h"
#include "message/message_id.h"
#include "message/mime_parts.h"
#include "message/mime_text.h"
#include "platform/ctime.h"

namespace {

using larkpost::FoldPoint;

constexpr std::string_view kSubjectField = "Subject: ";
constexpr std::string_view kMailerField = "X-Mailer: ";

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

// A display name and its address in angle brackets: a name in US-ASCII as
// it is, word by word, as it always was; one outside it with its words that
// can't be atoms encoded.
void AddNamedEntry(larkpost::EncodedHeaderLine& line, const std::string& name,
                   const std::string& path, larkpost::PieceJoin join) {
    line.AddText(name,
                 larkpost::HoldsEightBit(name) ? larkpost::HeaderTextKind::Phrase
                                               : larkpost::HeaderTextKind::Verbatim,
                 larkpost::CharsetOf(name), join);
    line.AddPiece(path, larkpost::PieceJoin::Blank);
}

// The address line of a list with a display name outside US-ASCII: each
// name's words that can't be atoms as encoded-words in the name's charset,
// each address whole, the line folded at 78 characters after a comma or at a
// blank.
void AppendEncodedAddressLine(std::string* header, std::string_view field,
                              const CArray<CMailAddress>& list, EightBitSeen* seen) {
    larkpost::EncodedHeaderLine line(std::string(field) + ": ");
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        const larkpost::PieceJoin join =
            i > 0 ? larkpost::PieceJoin::Break : larkpost::PieceJoin::Glued;
        if (i > 0) {
            line.AddPiece(",", larkpost::PieceJoin::Glued);
        }
        const CMailAddress& entry = list[i];
        const std::string address = HeaderValue(entry.EmailAddress.View());
        seen->Note(address);
        if (entry.FriendlyName.IsEmpty()) {
            line.AddPiece(address, join);
            if (entry.EmailAddress.View().find('\0') != std::string_view::npos) {
                break;  // the joined text ends here
            }
            continue;
        }
        const std::string name = HeaderValue(entry.FriendlyName.View());
        seen->Note(name);
        const std::string path = "<" + address + ">";
        // An entry that fits on a line of its own but not on this one starts
        // the next, so that the fold comes after the comma.
        larkpost::EncodedHeaderLine alone(" ");
        AddNamedEntry(alone, name, path, larkpost::PieceJoin::Glued);
        if (alone.Text().find('\r') == std::string::npos &&
            line.Column() + alone.Column() - 1 > larkpost::kFoldedLineLength) {
            line.Fold();
        }
        AddNamedEntry(line, name, path, join);
    }
    *header += line.Text();
    *header += "\r\n";
}

// Appends "Field: " and the display texts of `list` joined by "," with its
// CR LF. A list whose display names are all US-ASCII goes as it always did: a
// line over the 998-octet limit folds after the commas and at blanks before
// an address's "<", never inside an address. One with a name outside
// US-ASCII has that name's words as encoded-words in its charset and is
// folded at 78 characters (EncodedHeaderLine). Like one C text, the value
// ends at the first zero byte of the joined text.
void AppendAddressLine(std::string* header, std::string_view field,
                       const CArray<CMailAddress>& list, EightBitSeen* seen) {
    bool encodedNames = false;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        encodedNames =
            encodedNames || larkpost::HoldsEightBit(HeaderValue(list[i].FriendlyName.View()));
    }
    if (encodedNames) {
        AppendEncodedAddressLine(header, field, list, seen);
        return;
    }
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
        const std::string name = HeaderValue(entry.FriendlyName.View());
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

// Appends the Subject line. A US-ASCII subject goes as it always did: as it
// is; folded at blanks when over the 998-octet limit; as encoded-words when
// it has no blanks that fold it within that limit. One with bytes outside
// US-ASCII has those words as encoded-words in its charset, folded at 78
// characters (raw 8-bit text is no header text unless SMTPUTF8 was agreed).
void AppendSubjectLine(std::string* header, std::string_view subject, EightBitSeen* seen) {
    const std::string value = HeaderValue(subject);
    seen->Note(value);
    if (larkpost::HoldsEightBit(value)) {
        larkpost::EncodedHeaderLine line(kSubjectField);
        line.AddText(value, larkpost::HeaderTextKind::Unstructured, larkpost::CharsetOf(value),
                     larkpost::PieceJoin::Glued);
        *header += line.Text();
        *header += "\r\n";
        return;
    }
    const std::string line = std::string(kSubjectField) + value;
    std::string folded;
    std::vector<FoldPoint> points;
    larkpost::AddBlankFoldPoints(value, kSubjectField.size(), &points);
    if (larkpost::FoldHeaderLine(line, points, &folded)) {
        *header += folded;
        *header += "\r\n";
        return;
    }
    *header += kSubjectField;
    *header +=
        larkpost::EncodeWords(value, larkpost::CharsetOf(value),
                              larkpost::kEncodedWordLineLength - kSubjectField.size(), "\r\n ");
    *header += "\r\n";
}

// Appends "X-Mailer: " and its text: as it is in US-ASCII, else with its
// 8-bit words encoded as the Subject's are.
void AppendMailerLine(std::string* header, std::string_view mailer, EightBitSeen* seen) {
    const std::string value = HeaderValue(mailer);
    seen->Note(value);
    if (!larkpost::HoldsEightBit(value)) {
        *header += kMailerField;
        *header += value;
    } else {
        larkpost::EncodedHeaderLine line(kMailerField);
        line.AddText(value, larkpost::HeaderTextKind::Unstructured, larkpost::CharsetOf(value),
                     larkpost::PieceJoin::Glued);
        *header += line.Text();
    }
    *header += "\r\n";
}

// Appends the MIME lines of a plain-text message whose text is not plain
// short-lined ASCII, and of every HTML one (`html`: text/html): the body's
// charset (or, for an ASCII body, that of the header's text) and how the
// body travels: quoted-printable, 8bit for 8-bit text sent as it is, else
// 7bit. Nothing for plain ASCII text.
// `bodyCharset` is that of an 8-bit body.
void AppendTextLabels(std::string* header, bool bodyEightBit, const char* bodyCharset,
                      bool quotedPrintable, const EightBitSeen& seen, bool html) {
    if (!seen.any && !bodyEightBit && !quotedPrintable && !html) {
        return;
    }
    const char* charset = bodyEightBit   ? bodyCharset
                          : seen.notUtf8 ? larkpost::kWindows1252Charset
                          : seen.any     ? larkpost::kUtf8Charset
                                         : larkpost::kAsciiCharset;
    *header += html ? "MIME-Version: 1.0\r\nContent-Type: text/html; charset="
                    : "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=";
    *header += charset;
    *header += "\r\nContent-Transfer-Encoding: ";
    *header += quotedPrintable ? "quoted-printable" : bodyEightBit ? "8bit" : "7bit";
    *header += "\r\n";
}

}  // namespace

CMailMessage::CMailMessage() : XMailer("Tavimere v1.3") {}

CMailMessage::~CMailMessage() = default;

CString CMailMessage::BuildHeader() const {
    return ComposeHeader(false);
}

CString CMailMessage::BuildSevenBitHeader() const {
    return ComposeHeader(true);
}

bool CMailMessage::NeedsEightBitTransport() const {
    return Attachments.IsEmpty() && !HtmlAlternativeSet && BodyHoldsEightBit() &&
           !BodyNeedsQuotedPrintable();
}

CString CMailMessage::ComposeHeader(bool sevenBit) const {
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
    header += "\r\n";
    AppendMailerLine(&header, XMailer.View(), &seen);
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
    } else if (HtmlAlternativeSet) {
        header += "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"";
        header += larkpost::AlternativeBoundary(*this);
        header += "\"\r\n";
    } else {
        const bool eightBit = BodyHoldsEightBit();
        const bool quotedPrintable = BodyNeedsQuotedPrintable() || (eightBit && sevenBit);
        AppendTextLabels(&header, eightBit, eightBit ? BodyCharset() : larkpost::kAsciiCharset,
                         quotedPrintable, seen, BodyIsHtml);
    }
    header += "\r\n";
    return CString(std::move(header));
}

/*
 * Builds the text that frames a multipart mail: boundaries, part headers and the closing
 * delimiter. MultipartBoundary and AlternativeBoundary pick a delimiter by searching the message's
 * texts, encoded attachment bytes included, so each call costs at least one scan of them. The
 * chosen string is then handed to the opening, header and closing functions, which only
 * concatenate and must all get the same one for a given multipart. Attachment names pass through
 * AppendParameter, which picks the simplest form that can carry them. Nothing is kept between
 * calls.
 */
#include "message/mime_parts.h"

#include <string.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "message/mime_text.h"

namespace larkpost {
namespace {

constexpr std::string_view kDefaultPartType = "application/octet-stream";
constexpr std::string_view kOwnBoundaryStart = "=_";  // "=_" is in no quoted-printable text
// The alternative's own: an upper-case letter after "=_", where the mixed
// boundary's own has a lower-case hex digit, so neither begins the other.
constexpr std::string_view kOwnAlternativeStart = "=_A";

// The range test must come first: strchr also matches the terminating zero of its list, so a zero
// byte must never reach it. Space, controls, DEL and bytes from 0x80 up fail on the range alone.
bool IsTokenChar(unsigned char ch) {
    return ch > 0x20 && ch < 0x7F && strchr("()<>@,;:\\\"/[]?=", ch) == nullptr;
}

// RFC 2231's attribute-char: a token character that is none of "*", "'", "%".
bool IsAttributeChar(unsigned char ch) {
    return IsTokenChar(ch) && ch != '*' && ch != '\'' && ch != '%';
}

// An empty text is no token. That makes PartContentType turn down "image/" and "/png", and sends
// an empty parameter value to the quoted form, name="".
bool IsToken(std::string_view text) {
    for (const char ch : text) {
        if (!IsTokenChar(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return !text.empty();
}

// Bytes from 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned (they
// are above 0x7E).
bool IsPrintableAscii(std::string_view text) {
    for (const char ch : text) {
        if (ch < 0x20 || ch > 0x7E) {
            return false;
        }
    }
    return true;
}

// The size test comes before memmem, and as an empty needle never matches, an empty view with a
// null data pointer is never searched.
bool Holds(std::string_view haystack, std::string_view needle) {
    return haystack.size() >= needle.size() && !needle.empty() &&
           memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool HoldsInList(const CArray<CMailAddress>& list, std::string_view needle) {
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        if (Holds(list[i].FriendlyName.View(), needle) ||
            Holds(list[i].EmailAddress.View(), needle)) {
            return true;
        }
    }
    return false;
}

// Whether `needle` occurs in any text of `message` that goes into its mail.
bool OccursIn(const CMailMessage& message, std::string_view needle) {
    if (Holds(message.Body.View(), needle) || Holds(message.HtmlAlternative().View(), needle) ||
        Holds(message.Subject.View(), needle) || Holds(message.XMailer.View(), needle) ||
        Holds(message.From.FriendlyName.View(), needle) ||
        Holds(message.From.EmailAddress.View(), needle) ||
        Holds(message.ReplyTo.FriendlyName.View(), needle) ||
        Holds(message.ReplyTo.EmailAddress.View(), needle) ||
        HoldsInList(message.ToRecipients, needle) || HoldsInList(message.CcRecipients, needle)) {
        return true;
    }
    for (INT_PTR i = 0; i < message.Attachments.GetSize(); ++i) {
        const CMailAttachment* attachment = message.Attachments[i];
        // The list may hold null records; they add no text to search.
        if (attachment == nullptr) {
            continue;
        }
        // A record without data, or with a size of zero or less, gives an empty view, so a
        // negative size is never cast to a huge size_t.
        const std::string_view data(
            reinterpret_cast<const char*>(attachment->EncodedData),
            attachment->EncodedData != nullptr && attachment->EncodedSize > 0
                ? static_cast<size_t>(attachment->EncodedSize)
                : 0);
        if (Holds(attachment->Title.View(), needle) || Holds(attachment->FileName.View(), needle) ||
            Holds(attachment->ContentType.View(), needle) || Holds(data, needle)) {
            return true;
        }
    }
    return false;
}

// FNV-1a: a boundary of our own depends on the text it must avoid.
uint64_t HashOf(std::string_view text, uint64_t hash) {
    // The starting value is a parameter so that several texts can be chained: the hash of one is
    // the seed for the next.
    for (const char ch : text) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Appends the parameter `attribute` = `value` to `header`, whose last line
// is `*used` characters long so far: "; a=v" on that line when it fits,
// else on a line of its own; RFC 2231's encoded form (charset'' and
// percent-escapes) for a value that no token or quoted string can carry or
// that no line holds, continued over numbered lines when it must be.
void AppendParameter(std::string* header, size_t* used, std::string_view attribute,
                     std::string_view value) {
    // Stays empty when the value holds a control or 8-bit byte, which is the signal below to go
    // straight to the encoded form. A CR or LF in a file name therefore ends up as %0D or %0A and
    // cannot break the header line.
    std::string plain;
    if (IsToken(value)) {
        plain = std::string(attribute) + "=" + std::string(value);
    } else if (IsPrintableAscii(value)) {
        plain = std::string(attribute) + "=\"";
        for (const char ch : value) {
            if (ch == '"' || ch == '\\') {
                plain += '\\';
            }
            plain += ch;
        }
        plain += '"';
    }
    // The 2 is for "; ". After "Content-Disposition: attachment" (31 characters), a bare filename
    // token of up to 34 characters still fits: 31 + 2 + 9 + 34 = 76.
    if (!plain.empty() && *used + 2 + plain.size() <= kMaxParameterLineChars) {
        *header += "; " + plain;
        *used += 2 + plain.size();
        return;
    }
    // One character for the leading blank and one for a ";" that may follow, so the parameter
    // itself may be 74 long.
    if (!plain.empty() && 1 + plain.size() + 1 <= kMaxParameterLineChars) {
        *header += ";\r\n " + plain;
        *used = 1 + plain.size();
        return;
    }
    // Percent-escapes of every byte that is no attribute-char, kept whole.
    std::vector<std::string> pieces;
    for (const char ch : value) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        char escaped[4];
        if (IsAttributeChar(byte)) {
            escaped[0] = ch;
            escaped[1] = '\0';
        } else {
            // A percent sign, two hex digits and the terminating zero fill the four bytes exactly.
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        }
        pieces.emplace_back(escaped);
    }
    // Plain ASCII gets here too, when it holds control characters or is too long for one line.
    const std::string charset = HoldsEightBit(value) ? CharsetOf(value) : kAsciiCharset;
    std::string whole = charset + "''";
    for (const std::string& piece : pieces) {
        whole += piece;
    }
    const std::string single = std::string(attribute) + "*=" + whole;
    if (*used + 2 + single.size() <= kMaxParameterLineChars) {
        *header += "; " + single;
        *used += 2 + single.size();
        return;
    }
    if (1 + single.size() + 1 <= kMaxParameterLineChars) {
        *header += ";\r\n " + single;
        *used = 1 + single.size();
        return;
    }
    // With filename and utf-8, section 0 starts "filename*0*=utf-8''" (19 characters) and takes 18
    // three-character escapes; section 1 starts "filename*1*=" (12) and takes 20. Only section 0
    // names the charset.
    size_t next = 0;
    for (int section = 0; next < pieces.size() || section == 0; ++section) {
        std::string line = std::string(attribute) + "*" + std::to_string(section) + "*=";
        if (section == 0) {
            line += charset + "''";
        }
        // " " before and ";" after the line's text.
        const size_t first = next;
        // Taking the first piece without a length test makes every section advance, so the loop
        // ends even if the attribute name alone fills the line. Pieces are added whole, so no
        // escape is split between lines.
        while (next < pieces.size() &&
               (next == first ||
                1 + line.size() + pieces[next].size() + 1 <= kMaxParameterLineChars)) {
            line += pieces[next++];
        }
        *header += ";\r\n " + line;
        *used = 1 + line.size();
    }
}

}  // namespace

std::string MultipartBoundary(const CMailMessage& message) {
    if (!OccursIn(message, kFixedBoundary)) {
        return std::string(kFixedBoundary);
    }
    // Seeded from the message's own text, not from a clock or random source, so separate calls on
    // an unchanged message agree. Changing the message between calls may change the boundary.
    uint64_t hash =
        HashOf(message.Subject.View(), HashOf(message.Body.View(), 0xcbf29ce484222325ULL));
    for (;;) {
        char text[32];
        // The precision argument bounds the read, as a string_view promises no terminating zero.
        // Two characters, 16 hex digits and the zero take 19 of the 32 bytes.
        std::snprintf(text, sizeof text, "%.*s%016llx", static_cast<int>(kOwnBoundaryStart.size()),
                      kOwnBoundaryStart.data(), static_cast<unsigned long long>(hash));
        if (!OccursIn(message, text)) {
            return text;
        }
        // Hashing the rejected candidate into the running value gives another one to try, still
        // determined by the message alone.
        hash = HashOf(text, hash);
    }
}

std::string AlternativeBoundary(const CMailMessage& message) {
    if (!OccursIn(message, kAlternativeBoundary)) {
        return std::string(kAlternativeBoundary);
    }
    // The same search as in MultipartBoundary, but seeded from the body and the HTML alternative;
    // the prefix is what keeps the two boundaries distinct.
    uint64_t hash = HashOf(message.HtmlAlternative().View(),
                           HashOf(message.Body.View(), 0xcbf29ce484222325ULL));
    for (;;) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*s%016llx",
                      static_cast<int>(kOwnAlternativeStart.size()), kOwnAlternativeStart.data(),
                      static_cast<unsigned long long>(hash));
        if (!OccursIn(message, text)) {
            return text;
        }
        hash = HashOf(text, hash);
    }
}

// `inner` goes between the quotes unescaped, so it must hold no quote or backslash;
// AlternativeBoundary returns neither. The quotes are needed because "=" may not stand in a bare
// token.
std::string AlternativePartOpening(std::string_view outer, std::string_view inner) {
    std::string text = "\r\n--";
    text += outer;
    text += "\r\nContent-Type: multipart/alternative; boundary=\"";
    text += inner;
    text += "\"\r\n";
    return text;
}

std::string TextPartOpening(std::string_view boundary, std::string_view body,
                            std::string_view subtype) {
    std::string text = "\r\n--";
    text += boundary;
    text += "\r\nContent-Type: text/";
    text += subtype;
    text += "; charset=";
    // Judged from the bytes of `body`: a lone 0xE9 is not valid UTF-8 and gives windows-1252,
    // while 0xC3 0xA9 gives utf-8.
    text += HoldsEightBit(body) ? CharsetOf(body) : kAsciiCharset;
    text += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    return text;
}

std::string PartContentType(std::string_view type) {
    const size_t slash = type.find('/');
    // Only the first slash divides; a second one fails the subtype's token test. So do blanks,
    // semicolons and line breaks, which means "text/plain; charset=x" falls back to the default
    // type instead of adding parameters or lines to the header.
    if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
        !IsToken(type.substr(slash + 1))) {
        return std::string(kDefaultPartType);
    }
    std::string lower(type);
    // Lower-cased by hand for A to Z only, so the process locale has no say: "Image/PNG" becomes
    // "image/png".
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return lower;
}

std::string AttachmentPartHeader(const CMailAttachment& attachment, std::string_view boundary) {
    std::string header = "\r\n\r\n--";
    header += boundary;
    header += "\r\n";
    std::string line = "Content-Type: " + PartContentType(attachment.ContentType.View());
    // `used` must hold the length of the line's text before AppendParameter runs, as the folding
    // is computed from it; it is set afresh for the second header line.
    size_t used = line.size();
    AppendParameter(&line, &used, "name", attachment.Title.View());
    header += line;
    header += "\r\nContent-Transfer-Encoding: base64\r\n";
    line = "Content-Disposition: attachment";
    used = line.size();
    AppendParameter(&line, &used, "filename", attachment.FileName.View());
    header += line;
    header += "\r\n\r\n";
    return header;
}

// No CR LF follows the final dashes, so text appended after this continues on the same line.
std::string ClosingDelimiter(std::string_view boundary) {
    return "\r\n--" + std::string(boundary) + "--";
}

}  // namespace larkpost

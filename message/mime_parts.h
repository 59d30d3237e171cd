// The pieces of a multipart message's text: its boundaries (the mixed one,
// and the alternative one of a mail with an HTML alternative), the openings
// of the text parts, each attachment's part header with its parameters in the forms
// MIME allows (a token, a quoted string, or RFC 2231's encoded and continued
// form for text outside ASCII or too long for a line), and the closing
// delimiter. Pure functions of one message; any thread.
#pragma once

#include <string>
#include <string_view>

class CMailAttachment;
class CMailMessage;

namespace larkpost {

// The boundary every multipart message used to have, and still has unless
// the text occurs in the message.
constexpr std::string_view kFixedBoundary = "#BOUNDARY#";

// The longest parameter text a part header line carries before it continues
// on the next (RFC 2231 section 3): lines stay near 78 characters.
constexpr size_t kMaxParameterLineChars = 76;

// The message's boundary: kFixedBoundary, unless that text occurs anywhere
// in its texts (body, subject, addresses, attachments' names, types and
// encoded bytes); then one of our own that begins with "=_" (which neither
// quoted-printable nor base64 text can hold) and occurs nowhere in them
// either. The same message gives the same boundary on every call.
std::string MultipartBoundary(const CMailMessage& message);

// The boundary of a multipart/alternative body, inside the mixed one when
// there are attachments: kAlternativeBoundary unless that text occurs in the
// message's texts (its HTML alternative too); then one of our own that begins
// with "=_A" and occurs nowhere in them. Neither it nor MultipartBoundary
// begins the other, so no reader takes one delimiter for the other.
constexpr std::string_view kAlternativeBoundary = "#ALTERNATIVE#";
std::string AlternativeBoundary(const CMailMessage& message);

// "\r\n--B\r\nContent-Type: text/plain; charset=C\r\n
// Content-Transfer-Encoding: quoted-printable\r\n\r\n": the text part's
// opening, its charset us-ascii for ASCII text, else that of `body`; with
// `subtype` "html", text/html.
std::string TextPartOpening(std::string_view boundary, std::string_view body,
                            std::string_view subtype = "plain");

// "\r\n--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n": the
// opening of the alternative part of a mixed message, `outer` B and `inner`
// A; the alternative's own delimiters follow (TextPartOpening's leading CR LF
// ends the part's header).
std::string AlternativePartOpening(std::string_view outer, std::string_view inner);

// "\r\n\r\n--B\r\n" and the part header of `attachment`: Content-Type with
// its type (application/octet-stream unless the record names a valid one)
// and name parameter from Title, Content-Transfer-Encoding base64, and
// Content-Disposition attachment with the filename parameter from FileName,
// each parameter as a bare token when it is one (name=a.bin), else quoted,
// else RFC 2231-encoded in its charset and continued over lines as needed;
// then the empty line.
std::string AttachmentPartHeader(const CMailAttachment& attachment, std::string_view boundary);

// "\r\n--B--".
std::string ClosingDelimiter(std::string_view boundary);

// `type` when it is "type/subtype" of RFC 2045 tokens, lower-cased; else
// application/octet-stream.
std::string PartContentType(std::string_view type);

}  // namespace larkpost

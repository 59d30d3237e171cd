// The text part of a multipart message: the stored, dot-stuffed body turned
// back into the typed text and encoded quoted-printable (RFC 2045) so that no
// encoded line begins with a dot. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "message/body_text.h"
#include "message/chunk_writer.h"

namespace larkpost {

// Longest encoded line, in characters before its CR LF (the MIME limit).
constexpr size_t kQuotedPrintableLineLength = 76;

// Removes the one dot that dot-stuffing put before each line-initial dot
// (a line begins at the start and after every LF).
std::string UnstuffDots(std::string_view stuffed);

// Quoted-printable of `text`: CR LF pairs stay line breaks; every other byte
// outside "!".."~", "=", a blank or tab that ends a line, and a dot that would
// begin a line are written as "=XX"; lines longer than the limit end in a
// soft break "=". Safe in the SMTP data stream as it is.
std::string EncodeQuotedPrintable(std::string_view text);

// The bytes of the text part for a stored body: UnstuffDots, then
// EncodeQuotedPrintable. The receiver removes no dots from them and decodes
// them to the typed text.
std::string EncodeTextPart(std::string_view storedBody);

// The same bytes for a body SetBodyReference points to: the quoted-printable
// of the typed text (for a URL-encoded one, what it decodes to) with its line
// ends (CR LF, lone CR, lone LF) made CR LF, written to `out` in one pass.
// False when `out` failed.
bool WriteTextPart(std::string_view text, ChunkWriter& out, BodyForm form = BodyForm::Typed);

}  // namespace larkpost

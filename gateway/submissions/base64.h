// Base64 (RFC 4648, the standard alphabet with padding): a kept file's bytes
// decoded from the text a mail carries, and encoded for an export. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace larkpost {

// `bytes` as base64 on one line.
std::string EncodeBase64(std::string_view bytes);

// The bytes of `text`, base64 with line breaks (CR, LF) anywhere; false when
// anything else is not of the alphabet or the padding is wrong.
bool DecodeBase64(std::string_view text, std::string* bytes);

}  // namespace larkpost

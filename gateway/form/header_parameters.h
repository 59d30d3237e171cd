// The value of a MIME header field with parameters, as a request's
// Content-Type and a form part's Content-Disposition and Content-Type carry
// it: "form-data; name=\"a\"; filename*=utf-8''%C3%A9.txt". Quoted strings,
// RFC 2231's encoded and continued parameters, and the charsets a browser or
// a mail library writes there. Values and pure functions on untrusted text;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

constexpr size_t kMaxParameterSections = 64;  // name*0 ... name*63: far beyond any real name

struct HeaderParameter {
    std::string name;   // lower case, without RFC 2231's "*" and section number
    std::string value;  // unquoted, decoded, sections joined: bytes as sent (UTF-8 for 2231)
};

struct HeaderValue {
    std::string value;  // "form-data", "multipart/form-data": lower case
    std::vector<HeaderParameter> parameters;
};

// Parses "token[/token] *(; name=value)", a value a token or a quoted
// string (a backslash escapes a double quote or a backslash and is kept
// before anything else, as browsers write paths), blanks around each piece.
// A parameter in RFC 2231's form (name*=charset'lang'%XX, or sections
// name*0, name*1*, ...) is decoded and joined; with both forms of one
// name, the RFC 2231 one is kept. False for anything else: a control
// character, an unclosed quote, a name given twice, sections that skip a
// number or pass kMaxParameterSections.
bool ParseHeaderValue(std::string_view text, HeaderValue* out);

// The value of parameter `name` (lower case), or null.
const std::string* FindParameter(const HeaderValue& header, std::string_view name);

}  // namespace larkpost

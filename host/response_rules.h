// The rules a module's answer must keep before the host sends any of it: a
// status line, header lines and a redirect URL without CR, LF or any other
// control character (no response splitting). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "host/byte_buffer.h"
#include "platform/isapi.h"  // kMaxRedirectUrlBytes

namespace larkpost {

constexpr size_t kMaxStatusTextBytes = 256;    // "NNN reason": anything longer is not a status
constexpr size_t kMaxHeaderTextBytes = 16384;  // all header lines of one answer
constexpr size_t kMaxLocationBytes = 3 * kMaxRedirectUrlBytes;  // a redirect, every byte encoded

// Parses a status text "NNN" or "NNN reason" with NNN in 200..599. False for
// anything else, or a reason holding a control character.
bool ParseStatusText(std::string_view text, int* code, std::string_view* reason);

// True for a non-empty HTTP token (RFC 9110 tchar), as a field name must be.
bool IsToken(std::string_view text);

// True when `text` is zero or more lines "Name: value\r\n" (a token for the
// name, no control character in the value), optionally closed by the empty
// line "\r\n" and nothing after it.
bool IsSafeHeaderText(std::string_view text);

// True for the header fields the host sets itself (message framing); a
// module's own copies of them are dropped, not sent.
bool IsHostOwnedHeader(std::string_view name);

// Calls fn(name, value) for every field of text that IsSafeHeaderText accepted,
// with the value's surrounding spaces trimmed, skipping host-owned fields.
template <class Fn>
void ForEachHeaderField(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        if (end == std::string_view::npos || end == 0) {
            return;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        while (!value.empty() && value.back() == ' ') {
            value.remove_suffix(1);
        }
        if (!IsHostOwnedHeader(name)) {
            fn(name, value);
        }
    }
}

// The type the host gives a module's page that names none: the module's
// pages are HTML in UTF-8, and a browser told so posts its forms in UTF-8.
constexpr std::string_view kDefaultContentType = "text/html; charset=utf-8";

// Adds "Content-Type: kDefaultContentType" to the checked header text of a
// 200 answer with a body that has no Content-Type field of its own (before
// the closing empty line, if there is one). Any other answer is left alone.
void AddDefaultContentType(int status, size_t body_size, std::string* header_text);

// True for a non-empty URL of at most kMaxRedirectUrlBytes without control
// characters.
bool IsSafeRedirectUrl(std::string_view url);

// `url` as a Location value: the bytes a header line cannot carry raw (blanks,
// which a front would trim away, and bytes above 0x7F) percent-encoded, every
// other byte as it is.
std::string LocationValue(std::string_view url);

// Appends the short page that goes with a redirect: a link to the URL, which
// is HTML-escaped. False when memory runs out.
bool AppendRedirectPage(std::string_view url, ByteBuffer* page);

}  // namespace larkpost

/*
 * Checks the status, header and redirect texts of a response and builds the parts added to them.
 * The checks refuse control bytes, CR and LF among them, because such a byte inside a header value
 * could start another field or end the block early. LocationValue and AppendRedirectPage don't
 * look for control bytes themselves, so a URL has to pass IsSafeRedirectUrl first.
 */
#include "host/response_rules.h"

#include <strings.h>

namespace larkpost {

namespace {

bool IsControl(unsigned char byte) {
    // Tab counts as a control byte here, so header values with a tab are refused; bytes from 0x80
    // up pass.
    return byte < 0x20 || byte == 0x7F;
}

bool IsTokenChar(unsigned char byte) {
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z')) {
        return true;
    }
    // The punctuation that HTTP allows in a token; blank and colon are not in it.
    switch (byte) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool HasControl(std::string_view text) {
    for (char ch : text) {
        if (IsControl(static_cast<unsigned char>(ch))) {
            return true;
        }
    }
    return false;
}

bool IsSafeHeaderLine(std::string_view line) {
    // Splits at the first colon, so a value may hold more of them, while a blank before the colon
    // makes the name fail as a token.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
        return false;
    }
    return !HasControl(line.substr(colon + 1));
}

}  // namespace

bool IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char ch : text) {
        if (!IsTokenChar(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// "404 Not Found" gives 404 and "Not Found"; "404" alone gives an empty reason. The outputs are
// set only on success, and `reason` points into `text`, so it lasts no longer than the caller's
// buffer.
bool ParseStatusText(std::string_view text, int* code, std::string_view* reason) {
    if (text.size() < 3 || text.size() > kMaxStatusTextBytes) {
        return false;
    }
    int value = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    // 1xx codes are refused because they announce an interim response, not the final one.
    if (value < 200 || value > 599) {
        return false;
    }
    std::string_view rest = text.substr(3);
    if (!rest.empty()) {
        // Also turns away a fourth digit, as in "2000".
        if (rest.front() != ' ') {
            return false;
        }
        rest.remove_prefix(1);
    }
    if (HasControl(rest)) {
        return false;
    }
    *code = value;
    *reason = rest;
    return true;
}

bool IsSafeHeaderText(std::string_view text) {
    if (text.size() > kMaxHeaderTextBytes) {
        return false;
    }
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        if (end == std::string_view::npos) {
            return false;  // a last line without its CR LF, or a lone CR
        }
        if (end == 0) {
            return text.size() == 2;  // the closing empty line, and nothing after it
        }
        // A stray CR or LF inside the line fails here, in the name as no token character and in
        // the value as a control byte.
        if (!IsSafeHeaderLine(text.substr(0, end))) {
            return false;
        }
        text.remove_prefix(end + 2);
    }
    // Reached with empty text or after a last field line, so the closing empty line is optional.
    return true;
}

bool IsHostOwnedHeader(std::string_view name) {
    static constexpr std::string_view kOwned[] = {"Content-Length", "Transfer-Encoding",
                                                  "Connection", "Keep-Alive"};
    for (std::string_view owned : kOwned) {
        // The sizes are compared first, since a view has no terminator and strncasecmp alone would
        // accept a longer name with the same start.
        if (name.size() == owned.size() &&
            strncasecmp(name.data(), owned.data(), owned.size()) == 0) {
            return true;
        }
    }
    return false;
}

void AddDefaultContentType(int status, size_t body_size, std::string* header_text) {
    if (status != 200 || body_size == 0) {
        return;
    }
    constexpr std::string_view kField = "Content-Type";
    bool named = false;
    ForEachHeaderField(*header_text, [&](std::string_view name, std::string_view) {
        named = named || (name.size() == kField.size() &&
                          strncasecmp(name.data(), kField.data(), kField.size()) == 0);
    });
    if (named) {
        return;
    }
    // The field goes before the closing empty line, which ends the block.
    const std::string_view text(*header_text);
    // "A: b\r\n\r\n" loses its last two bytes and keeps its own line end; "\r\n" becomes empty.
    // The block is then left without a closing empty line.
    if (text == "\r\n" || (text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n")) {
        header_text->resize(header_text->size() - 2);
    }
    header_text->append(kField);
    header_text->append(": ");
    header_text->append(kDefaultContentType);
    header_text->append("\r\n");
}

bool IsSafeRedirectUrl(std::string_view url) {
    if (url.empty() || url.size() > kMaxRedirectUrlBytes) {
        return false;
    }
    for (char ch : url) {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (IsControl(byte)) {
            return false;
        }
    }
    return true;
}

std::string LocationValue(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string value;
    value.reserve(url.size());
    for (char ch : url) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        // A blank becomes %20 and the bytes C3 A9 become %C3%A9. A percent sign is kept, so a URL
        // that is already encoded isn't encoded twice.
        if (byte == ' ' || byte > 0x7F) {
            value += '%';
            value += kHex[byte >> 4];
            value += kHex[byte & 0xF];
        } else {
            value += ch;
        }
    }
    return value;
}

// On false the page may already hold part of the text, as each piece is appended on its own.
bool AppendRedirectPage(std::string_view url, ByteBuffer* page) {
    static constexpr std::string_view kHead =
        "<html><head><title>Object moved</title></head><body>"
        "<h1>Object moved</h1><p>This page is now at <a href=\"";
    static constexpr std::string_view kTail = "\">this address</a>.</p></body></html>\n";
    if (!page->Append(kHead.data(), kHead.size())) {
        return false;
    }
    for (char ch : url) {
        // Views the loop's own copy of the character, so it is good for this turn only.
        std::string_view piece(&ch, 1);
        switch (ch) {
            case '&':
                piece = "&amp;";
                break;
            case '<':
                piece = "&lt;";
                break;
            case '>':
                piece = "&gt;";
                break;
            // The URL stands inside a double-quoted href, which a bare quote would end.
            case '"':
                piece = "&quot;";
                break;
            case '\'':
                piece = "&#39;";
                break;
            default:
                break;
        }
        if (!page->Append(piece.data(), piece.size())) {
            return false;
        }
    }
    return page->Append(kTail.data(), kTail.size());
}

}  // namespace larkpost

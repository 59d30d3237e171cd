#include "platform/parameter_text.h"

#include <strings.h>

#include <algorithm>

namespace larkpost {
namespace {

constexpr std::string_view kCommandKey = "MfcISAPICommand=";

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A handler gets zero-terminated texts: one with a zero byte inside would
// reach it cut short.
bool HoldsZeroByte(const CString& text) {
    return text.View().find('\0') != std::string_view::npos;
}

// The text after position `end` (one delimiter or "?"), or "" at the end.
std::string_view After(std::string_view text, size_t end) {
    return end < text.size() ? text.substr(end + 1) : std::string_view();
}

// The length DecodeUrlText gives `text`: each "%" with what it takes after it
// ("%XX", or "%X" and one more character, or one non-hex character; fewer at
// the end) becomes one byte; nothing else changes the length.
size_t DecodedLength(std::string_view text) {
    size_t length = text.size();
    for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i)) {
        const size_t span = i + 1 < text.size() && HexValue(text[i + 1]) >= 0 ? 3 : 2;
        length -= std::min(span, text.size() - i) - 1;
        i += span;
    }
    return length;
}

}  // namespace

CommandChoice ChooseCommand(std::string_view text, bool isPost, std::string_view queryText,
                            char delimiter) {
    if (StartsWithNoCase(text, kCommandKey)) {
        const std::string_view rest = text.substr(kCommandKey.size());
        const size_t end = std::min(rest.find(delimiter), rest.size());
        return {CString(rest.substr(0, end)), After(rest, end)};
    }
    if (!isPost) {
        size_t end = std::min(text.find(delimiter), text.size());
        end = std::min(end, text.substr(0, end).find('?'));
        const std::string_view piece = text.substr(0, end);
        if (piece.find('=') == std::string_view::npos) {
            return {CString(piece), After(text, end)};
        }
        return {CString(), text};
    }
    return {CString(queryText), text};
}

CString DecodeUrlText(std::string_view text) {
    CString out;
    char* write = out.GetBuffer(static_cast<int>(DecodedLength(text)));
    size_t length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '+') {
            write[length++] = ' ';
        } else if (ch != '%') {
            write[length++] = ch;
        } else {
            const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = high >= 0 && i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (low >= 0) {
                write[length++] = static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                // Skip what was read: one non-hex character, or a hex digit and
                // the character after it (if any).
                write[length++] = '?';
                i += high < 0 ? 1 : 2;
            }
        }
    }
    out.ReleaseBuffer(static_cast<int>(length));
    return out;
}

int BindParameters(const ParseMapEntry& entry, std::string_view text, char delimiter,
                   std::vector<CString>& values) {
    const size_t count = static_cast<size_t>(entry.paramCount);
    values.assign(count, CString());
    std::vector<bool> given(count, false);
    size_t nextBare = 0;
    bool sawNamed = false;

    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(delimiter, at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) {
            continue;
        }
        if (count == 0) {
            return callBadParamCount;
        }
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            if (sawNamed) {
                return callBadParam;
            }
            if (nextBare >= count) {
                return callBadParamCount;
            }
            values[nextBare] = DecodeUrlText(piece);
            if (HoldsZeroByte(values[nextBare])) {
                return callBadParam;
            }
            given[nextBare] = true;
            ++nextBare;
            continue;
        }
        sawNamed = true;
        const CString name = DecodeUrlText(piece.substr(0, equals));
        if (HoldsZeroByte(name)) {
            return callBadParam;
        }
        const int index = FindParameter(entry, name.View());
        if (index < 0 || given[static_cast<size_t>(index)]) {
            return callBadParam;
        }
        values[static_cast<size_t>(index)] = DecodeUrlText(piece.substr(equals + 1));
        if (HoldsZeroByte(values[static_cast<size_t>(index)])) {
            return callBadParam;
        }
        given[static_cast<size_t>(index)] = true;
    }
    for (bool isGiven : given) {
        if (!isGiven) {
            return callParamRequired;
        }
    }
    return callOK;
}

}  // namespace larkpost

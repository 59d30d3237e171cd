// How a request's parameter text (a GET's query text, a POST's body) names a
// command and gives its parameters: command choice, splitting at the
// delimiter, URL decoding. Pure functions on request data (untrusted); any thread.
#pragma once

#include <string_view>
#include <vector>

#include "platform/cstring.h"
#include "platform/parse_map.h"

namespace larkpost {

// The command a request names ("" when it names none) and the text that holds
// its parameters, a part of the text ChooseCommand was given (not a copy).
struct CommandChoice {
    CString command;
    std::string_view parameters;
};

// Chooses the command: a leading "MfcISAPICommand=" and a name (ended by the
// delimiter); else, for a GET, the first piece when it holds no "=" (a piece
// ends at the delimiter, or at a "?" before it); for a POST, `queryText`; else
// no command, with the whole text as parameters.
CommandChoice ChooseCommand(std::string_view text, bool isPost, std::string_view queryText,
                            char delimiter);

// Decodes one name or value: "+" is a space, "%" and two hexadecimal digits is
// that byte; any other "%" and what was read after it, up to and including the
// first character that is no hexadecimal digit (or the end), becomes one "?".
// The result takes exactly its own length of memory.
CString DecodeUrlText(std::string_view text);

// DecodeUrlText a piece at a time: decodes the front of `text` into `out`
// until `room` bytes are written or `text` ends, and returns how many bytes
// of `text` it took (*written gets how many it wrote); the rest decodes the
// same on its own.
size_t DecodeUrlSome(std::string_view text, char* out, size_t room, size_t* written);

// The value of a hex digit (either case), or -1.
inline int HexDigitValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    const char lower = static_cast<char>(ch | 0x20);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The escape "%..." at `at` decoded as DecodeUrlText decodes it: its byte,
// or "?"; *span gets how many bytes of `text` it takes.
char DecodeEscape(std::string_view text, size_t at, size_t* span);

// Whether `text` holds a zero byte or decodes to one (%00).
bool DecodesToZeroByte(std::string_view text);

// Fills `values` with one decoded text per parameter of `entry`, in list order
// (an ITS_PSTR_ENCODED parameter's text as the request gave it).
// Pieces end at the delimiter; empty pieces are skipped; bare pieces fill the
// list in order, before any "name=value" piece. Returns callOK, or the
// CallResult that says why the text does not fit the list; a name or value
// that decodes to text holding a zero byte (%00, or the byte itself in a
// POST body) is callBadParam, as the handler would get it cut short.
int BindParameters(const ParseMapEntry& entry, std::string_view text, char delimiter,
                   std::vector<CString>& values);

}  // namespace larkpost

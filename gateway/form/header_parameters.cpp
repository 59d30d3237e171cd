/*
 * Parses a header value in two passes. ParseHeaderValue first walks the text from left to right,
 * with helpers that take pieces off the front of a shared view, and collects the parameters as
 * written. It then groups them by base name, since one value may be spread over several numbered
 * sections in any order, and picks or joins the form to keep. A false return can leave *out partly
 * filled, so callers must look at the result first. FindParameter searches what came out.
 */
#include "gateway/form/header_parameters.h"

#include <strings.h>

#include <cstring>
#include <map>

namespace larkpost {
namespace {

bool IsTokenChar(unsigned char ch) {
    return ch > 0x20 && ch < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", ch) == nullptr;
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

void SkipBlanks(std::string_view* text) {
    while (!text->empty() && IsBlank(text->front())) {
        text->remove_prefix(1);
    }
}

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return lower;
}

// Takes a token from the front of `text`; empty when none starts there.
std::string_view TakeToken(std::string_view* text) {
    size_t length = 0;
    while (length < text->size() && IsTokenChar(static_cast<unsigned char>((*text)[length]))) {
        ++length;
    }
    const std::string_view token = text->substr(0, length);
    text->remove_prefix(length);
    return token;
}

// Takes a quoted string from the front of `text` (which starts with its
// quote) into `value`. False when it is not closed or holds a control byte.
bool TakeQuoted(std::string_view* text, std::string* value) {
    text->remove_prefix(1);
    while (!text->empty()) {
        const char ch = text->front();
        const unsigned char byte = static_cast<unsigned char>(ch);
        text->remove_prefix(1);
        if (ch == '"') {
            return true;
        }
        // Bytes of 0x80 and up pass, so raw UTF-8 can stand in quotes though not in a token.
        if ((byte < 0x20 && ch != '\t') || byte == 0x7F) {
            return false;
        }
        // Only these two pairs are escapes: "a\"b" loses its backslash, while the ones in
        // "C:\dir\a.txt" stay.
        if (ch == '\\' && !text->empty() && (text->front() == '"' || text->front() == '\\')) {
            *value += text->front();
            text->remove_prefix(1);
            continue;
        }
        *value += ch;
    }
    return false;
}

// Returns -1 for anything but a hex digit, which callers use as "not an escape".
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

// RFC 2231's percent-escapes undone; a "%" without two hex digits stays.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The size test comes first, so both digits lie inside the text: "%C3" gives 12 * 16 + 3,
        // or 0xC3, while a closing "%C" is copied as it is.
        const int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Bytes of ISO 8859-1 as UTF-8; other charsets' bytes are kept as they are.
std::string FromCharset(std::string_view charset, const std::string& bytes) {
    if (strcasecmp(std::string(charset).c_str(), "iso-8859-1") != 0 &&
        strcasecmp(std::string(charset).c_str(), "latin1") != 0) {
        return bytes;
    }
    std::string out;
    for (const char ch : bytes) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out += ch;
        } else {
            // A byte from 0x80 to 0xFF takes two in UTF-8: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9
            // (0x80 | 0x29).
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// One parameter as written: its name split into the base, the section
// number (-1 for none) and whether it is in the encoded form.
struct RawParameter {
    std::string base;
    int section = -1;
    bool encoded = false;
    std::string value;
};

// "name" is plain, "name*" encoded, "name*1" section 1 and "name*1*" section 1 encoded. The base
// is put in lower case here, so grouping and FindParameter can compare exactly.
bool SplitName(std::string_view name, RawParameter* raw) {
    const size_t star = name.find('*');
    raw->base = LowerCase(name.substr(0, star));
    if (star == std::string_view::npos) {
        return !raw->base.empty();
    }
    std::string_view rest = name.substr(star + 1);
    if (!rest.empty() && rest.back() == '*') {
        raw->encoded = true;
        rest.remove_suffix(1);
    } else if (rest.empty()) {
        raw->encoded = true;  // name*=...
        return !raw->base.empty();
    }
    // Two digits at most keep stoi from overflowing or throwing. A leading zero is refused, so
    // "name*01" can't be a second spelling of "name*1"; "name**" fails as it has no number.
    if (rest.empty() || rest.size() > 2 ||
        rest.find_first_not_of("0123456789") != std::string_view::npos ||
        (rest.size() > 1 && rest[0] == '0')) {
        return false;
    }
    raw->section = std::stoi(std::string(rest));
    return !raw->base.empty() && raw->section < static_cast<int>(kMaxParameterSections);
}

// The RFC 2231 value of `sections` (in number order, or one unnumbered
// encoded one): the first encoded piece names the charset.
bool JoinSections(const std::vector<const RawParameter*>& sections, std::string* value) {
    std::string charset;
    std::string bytes;
    for (size_t i = 0; i < sections.size(); ++i) {
        std::string_view text = sections[i]->value;
        // Sections may mix both kinds; a plain one is taken literally, percent signs included.
        if (!sections[i]->encoded) {
            bytes += text;
            continue;
        }
        // Only the first piece is searched for charset'language', so a quote in a later one is
        // plain text. From utf-8''%C3%A9.txt the charset is "utf-8" and "%C3%A9.txt" is left to
        // decode. If the first piece isn't encoded, the charset stays empty and the bytes are kept
        // unconverted.
        if (i == 0) {
            const size_t first = text.find('\'');
            const size_t second =
                first == std::string_view::npos ? first : text.find('\'', first + 1);
            if (second == std::string_view::npos) {
                return false;
            }
            charset = std::string(text.substr(0, first));
            text.remove_prefix(second + 1);
        }
        bytes += PercentDecoded(text);
    }
    *value = FromCharset(charset, bytes);
    return true;
}

}  // namespace

bool ParseHeaderValue(std::string_view text, HeaderValue* out) {
    *out = HeaderValue();
    SkipBlanks(&text);
    std::string main(TakeToken(&text));
    if (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
        const std::string_view subtype = TakeToken(&text);
        if (subtype.empty()) {
            return false;
        }
        main += '/';
        main += subtype;
    }
    if (main.empty()) {
        return false;
    }
    out->value = LowerCase(main);

    // Complete before the second pass starts: the pointers stored in `forms` lead into this
    // vector, and growing it then would leave them dangling.
    std::vector<RawParameter> raws;
    for (;;) {
        SkipBlanks(&text);
        if (text.empty()) {
            break;
        }
        if (text.front() != ';') {
            return false;
        }
        text.remove_prefix(1);
        SkipBlanks(&text);
        if (text.empty()) {
            break;  // a trailing ";"
        }
        RawParameter raw;
        if (!SplitName(TakeToken(&text), &raw)) {
            return false;
        }
        SkipBlanks(&text);
        if (text.empty() || text.front() != '=') {
            return false;
        }
        text.remove_prefix(1);
        SkipBlanks(&text);
        if (!text.empty() && text.front() == '"') {
            if (!TakeQuoted(&text, &raw.value)) {
                return false;
            }
        } else {
            // An unquoted value can't be empty, but a quoted one can: filename="" is how a file
            // input left empty is told from one that is absent.
            raw.value = std::string(TakeToken(&text));
            if (raw.value.empty()) {
                return false;
            }
        }
        raws.push_back(std::move(raw));
    }

    // Each base name: its plain value, its encoded one, or its sections.
    struct Forms {
        const RawParameter* plain = nullptr;
        const RawParameter* single = nullptr;
        std::map<int, const RawParameter*> sections;
    };
    // Keeps the parameters in the order their names first appeared; the map alone would give them
    // alphabetically.
    std::vector<std::string> order;
    std::map<std::string, Forms> forms;
    for (const RawParameter& raw : raws) {
        auto [at, added] = forms.try_emplace(raw.base);
        if (added) {
            order.push_back(raw.base);
        }
        Forms& form = at->second;
        // Null stands for a numbered section, which goes into the map instead of one of the two
        // slots.
        const RawParameter** slot = raw.section >= 0 ? nullptr
                                    : raw.encoded    ? &form.single
                                                     : &form.plain;
        if (slot != nullptr ? *slot != nullptr : form.sections.count(raw.section) != 0) {
            return false;  // given twice
        }
        if (slot != nullptr) {
            *slot = &raw;
        } else {
            form.sections[raw.section] = &raw;
        }
    }
    for (const std::string& name : order) {
        const Forms& form = forms[name];
        HeaderParameter parameter{name, {}};
        std::vector<const RawParameter*> sections;
        for (const auto& [number, raw] : form.sections) {
            // The map yields the numbers in rising order, so each must equal the count so far.
            // Sections 0 and 2 fail at 2, where 1 was due; sections sent as 1, 0 are fine.
            if (number != static_cast<int>(sections.size())) {
                return false;  // a section is missing
            }
            sections.push_back(raw);
        }
        // name*= and name*0= both claim the RFC 2231 value, and neither has precedence.
        if (form.single != nullptr && !sections.empty()) {
            return false;
        }
        if (form.single != nullptr) {
            sections.push_back(form.single);
        }
        if (!sections.empty()) {
            if (!JoinSections(sections, &parameter.value)) {
                return false;
            }
        } else {
            // `plain` can't be null here: a name enters `forms` only along with one of its three
            // forms, and the other two are ruled out.
            parameter.value = form.plain->value;
        }
        out->parameters.push_back(std::move(parameter));
    }
    return true;
}

// The pointer leads into `header` and is good only as long as that object lives unchanged. The
// comparison is exact, so `name` has to be in lower case.
const std::string* FindParameter(const HeaderValue& header, std::string_view name) {
    for (const HeaderParameter& parameter : header.parameters) {
        if (parameter.name == name) {
            return &parameter.value;
        }
    }
    return nullptr;
}

}  // namespace larkpost

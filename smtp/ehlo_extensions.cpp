/*
 * Turns the server's EHLO reply into a list of extensions and answers questions about it. Parse
 * fills the list, storing keywords in upper case and at most once each; Has and OffersAuth then go
 * through Find, which compares without regard to case. Letter tests and case changes cover ASCII
 * only, so the process locale cannot alter a match.
 */
#include "smtp/ehlo_extensions.h"

namespace larkpost {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kOkCode = "250";
constexpr size_t kCodeLength = 3;

bool IsLetterOrDigit(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

char UpperCase(char ch) {
    return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperCase(a[i]) != UpperCase(b[i])) {
            return false;
        }
    }
    return true;
}

// RFC 5321's ehlo-keyword: a letter or digit, then letters, digits and "-".
bool IsKeyword(std::string_view text) {
    if (text.empty() || !IsLetterOrDigit(text.front())) {
        return false;
    }
    for (char ch : text) {
        if (!IsLetterOrDigit(ch) && ch != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

EhloExtensions EhloExtensions::Parse(std::string_view reply) {
    EhloExtensions result;
    bool greeting = true;
    while (!reply.empty() || greeting) {
        const size_t end = reply.find(kLineEnd);
        const std::string_view line = reply.substr(0, end);
        // Without a CR LF the last line takes all that is left, so the loop still ends.
        reply.remove_prefix(end == std::string_view::npos ? reply.size() : end + kLineEnd.size());
        if (greeting) {
            greeting = false;  // "250-mail.example.org Hello": no extension
            continue;
        }
        // "250-KEYWORD params" or, on the last line, "250 KEYWORD params".
        if (line.size() <= kCodeLength + 1 || line.substr(0, kCodeLength) != kOkCode ||
            (line[kCodeLength] != '-' && line[kCodeLength] != ' ')) {
            continue;
        }
        // The size test above guarantees at least one character here. "250-SIZE 10240000" leaves
        // "SIZE 10240000", whose blank at index 4 splits it into SIZE and 10240000.
        const std::string_view rest = line.substr(kCodeLength + 1);
        const size_t blank = rest.find(' ');
        const std::string_view keyword = rest.substr(0, blank);
        if (!IsKeyword(keyword) || result.Find(keyword) != nullptr) {
            continue;
        }
        Extension extension;
        extension.keyword.reserve(keyword.size());
        for (char ch : keyword) {
            extension.keyword += UpperCase(ch);
        }
        if (blank != std::string_view::npos) {
            extension.parameters = std::string(rest.substr(blank + 1));
        }
        result.m_extensions.push_back(std::move(extension));
        // Counts stored extensions, not lines read: skipped lines do not use up the limit.
        if (result.m_extensions.size() == kMaxEhloExtensions) {
            break;
        }
    }
    return result;
}

// The pointer leads into m_extensions, so it holds only while this object lives and its list is
// unchanged.
const EhloExtensions::Extension* EhloExtensions::Find(std::string_view keyword) const {
    for (const Extension& extension : m_extensions) {
        if (EqualNoCase(extension.keyword, keyword)) {
            return &extension;
        }
    }
    return nullptr;
}

bool EhloExtensions::Has(std::string_view keyword) const {
    return Find(keyword) != nullptr;
}

bool EhloExtensions::OffersAuth(std::string_view mechanism) const {
    const Extension* auth = Find("AUTH");
    if (auth == nullptr) {
        return false;
    }
    std::string_view rest = auth->parameters;
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        if (EqualNoCase(rest.substr(0, blank), mechanism)) {
            return true;
        }
        // For "PLAIN LOGIN" the first pass drops 6 characters and leaves "LOGIN"; the second finds
        // no blank and empties the rest. Doubled blanks only give empty words, which match no
        // named mechanism.
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    }
    return false;
}

}  // namespace larkpost

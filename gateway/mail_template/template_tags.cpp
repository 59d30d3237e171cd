/*
 * Scans a template for its tags without building a tree, and turns byte offsets into line numbers
 * for messages. The scan keeps a current pair of delimiters, finds the next opening one, looks for
 * its close and classifies the tag by the first character of its trimmed body. It relies on text
 * the library has already parsed, and so stops quietly at a tag that is never closed.
 */
#include "gateway/mail_template/template_tags.h"

#include <algorithm>

namespace larkpost {
namespace {

// Unlike isspace, independent of the locale and well defined for negative char values.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A text of blanks alone gives an empty string, as begin has then reached end before the second
// loop starts.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// "=<% %>=" into the new delimiters; false when it is none.
bool ReadDelimiters(const std::string& contents, std::string* begin, std::string* end) {
    // Five bytes is the shortest form, "=a b=". For "=<% %>=" the inner text is "<% %>", with its
    // space at 2 and the next text at 3, which gives "<%" and "%>".
    if (contents.size() < 5 || contents.back() != '=') {
        return false;
    }
    const std::string inner = Trim(contents.substr(1, contents.size() - 2));
    const size_t space = inner.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    const size_t next = inner.find_first_not_of(' ', space + 1);
    if (next == std::string::npos) {
        return false;
    }
    *begin = inner.substr(0, space);
    *end = inner.substr(next);
    return !begin->empty() && !end->empty();
}

}  // namespace

// Follows the scan of kainjow's parser: a tag starts wherever the opening
// delimiter does; with the brace delimiters a third brace makes it unescaped
// and closed by three.
std::vector<TemplateTag> ListTemplateTags(const std::string& text) {
    std::vector<TemplateTag> tags;
    std::string open = "{{";
    std::string close = "}}";
    size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
        // Three braces have a meaning only while both delimiters are the default ones; after a
        // change, a brace behind the opening delimiter is part of the body.
        const bool braces = open == "{{" && close == "}}";
        size_t contents = at + open.size();
        const bool triple = braces && contents < text.size() && text[contents] == '{';
        if (triple) {
            ++contents;
        }
        const size_t end = text.find(triple ? "}}}" : close, contents);
        if (end == std::string::npos) {
            break;  // a fault the parser reports
        }
        const std::string body = Trim(text.substr(contents, end - contents));
        TemplateTagKind kind = TemplateTagKind::Escaped;
        if (triple) {
            kind = TemplateTagKind::Unescaped;
        } else if (!body.empty() && body[0] == '=') {
            std::string newOpen;
            std::string newClose;
            if (ReadDelimiters(body, &newOpen, &newClose)) {
                open = newOpen;
                close = newClose;
            }
            // Listed as Other even when the delimiters could not be read, in which case the
            // current pair stays.
            kind = TemplateTagKind::Other;
        } else if (!body.empty()) {
            switch (body[0]) {
                case '&':
                    kind = TemplateTagKind::Unescaped;
                    break;
                case '>':
                    kind = TemplateTagKind::Partial;
                    break;
                case '#':
                case '^':
                    kind = TemplateTagKind::Section;
                    break;
                case '/':
                case '!':
                    kind = TemplateTagKind::Other;
                    break;
                // A plain name, substituted escaped.
                default:
                    break;
            }
        }
        tags.push_back({kind, at});
        at = end + (triple ? 3 : close.size());
    }
    return tags;
}

int LineOfOffset(const std::string& text, size_t offset) {
    // An offset past the end is taken as the end, which keeps the iterator below within the text.
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace larkpost

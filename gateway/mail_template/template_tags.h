// The tags of a Mustache template as the parser sees them (delimiter changes
// followed), for the checks Mustache itself does not make: which tags are
// partials and which substitute a value unescaped. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace larkpost {

enum class TemplateTagKind { Escaped, Unescaped, Section, Partial, Other };

struct TemplateTag {
    TemplateTagKind kind;
    size_t offset;  // of the tag's opening delimiter in the text
};

// The tags of `text`, a template Mustache has parsed without fault.
std::vector<TemplateTag> ListTemplateTags(const std::string& text);

// The 1-based line of byte `offset` in `text`.
int LineOfOffset(const std::string& text, size_t offset);

}  // namespace larkpost

/*
 * Turns template text into an immutable parsed tree and fills that tree with one submission's
 * values. Load reads the file and hands its text to Parse, which lets the library parse first and
 * walks the tag list for refused tags only when that succeeded. The TemplateValues constructor
 * cleans the values once, ValuesContext answers the library's lookups while a tree renders, and
 * line ends are made uniform last, over the whole output. Since each Render works on its own copy
 * of the tree and only reads the values, concurrent renders share nothing they change.
 */
#include "gateway/mail_template/mail_template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "gateway/mail_template/template_tags.h"
#include "gateway/submissions/submission_time.h"

namespace larkpost {
namespace {

namespace mustache = kainjow::mustache;

// Mustache's faults end in " at N", N the byte offset: the line of N, and
// the message without it.
void ReadParseFault(const std::string& text, const std::string& message, int* line,
                    std::string* reason) {
    const size_t at = message.rfind(" at ");
    if (at != std::string::npos && at + 4 < message.size() &&
        message.find_first_not_of("0123456789", at + 4) == std::string::npos) {
        *line = LineOfOffset(text, std::stoul(message.substr(at + 4)));
        *reason = message.substr(0, at);
    } else {
        *line = 1;
        *reason = message;
    }
}

// A value as the template shows it: control characters other than CR, LF and
// tab removed (a NUL or an escape sequence has no place in a mail's text).
std::string CleanValue(const std::string& value) {
    std::string clean;
    clean.reserve(value.size());
    for (const char c : value) {
        // Through unsigned char, since where char is signed the bytes of UTF-8 letters are
        // negative and would count as below 0x20 and be dropped.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\r' && c != '\n' && c != '\t') || byte == 0x7f) {
            continue;
        }
        clean += c;
    }
    return clean;
}

// CR LF for every line end: LF alone, CR alone and CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    // The extra sixteenth is only a guess at the CRs to be added; a text with more line ends makes
    // the string grow.
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            // The LF of a pair is consumed with its CR, so CR LF stays one line end while CR CR LF
            // becomes two.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

struct MailTemplate::Parsed {
    mustache::mustache tree;
};

MailTemplate::MailTemplate(std::unique_ptr<const Parsed> parsed, TemplateKind kind)
    : parsed_(std::move(parsed)), kind_(kind) {}

// Defined here, where Parsed is a complete type, because the unique_ptr's deleter needs it to be.
MailTemplate::~MailTemplate() = default;

std::shared_ptr<const MailTemplate> MailTemplate::Load(const std::string& path, TemplateKind kind,
                                                       int* line, std::string* reason) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *line = 0;
        *reason = std::string("cannot read the template: ") + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buffer[8192];
    // The last read comes up short and fails, yet its bytes still count: a file of 10000 bytes
    // gives 8192, then a failed read with 1808, then one with 0, which ends the loop.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(file.gcount()));
        // Tested inside the loop, so an endless or huge file is given up at most one buffer past
        // the limit.
        if (text.size() > kMaxTemplateBytes) {
            *line = 0;
            *reason = "the template is over " + std::to_string(kMaxTemplateBytes) + " bytes";
            return nullptr;
        }
    }
    // Running into the end also sets the fail state, so only badbit tells a read error from an
    // ordinary end.
    if (file.bad()) {
        *line = 0;
        *reason = "cannot read the template";
        return nullptr;
    }
    return Parse(text, kind, line, reason);
}

std::shared_ptr<const MailTemplate> MailTemplate::Parse(const std::string& text, TemplateKind kind,
                                                        int* line, std::string* reason) {
    if (text.size() > kMaxTemplateBytes) {
        *line = 0;
        *reason = "the template is over " + std::to_string(kMaxTemplateBytes) + " bytes";
        return nullptr;
    }
    auto parsed = std::make_unique<Parsed>(Parsed{mustache::mustache(text)});
    if (!parsed->tree.is_valid()) {
        ReadParseFault(text, parsed->tree.error_message(), line, reason);
        return nullptr;
    }
    // Tags come in text order, so the first refused one is reported. A Text template may hold
    // unescaped tags, as none of its values are escaped anyway.
    for (const TemplateTag& tag : ListTemplateTags(text)) {
        if (tag.kind == TemplateTagKind::Partial) {
            *line = LineOfOffset(text, tag.offset);
            *reason = "a partial ({{> name}}) is not allowed in a mail template";
            return nullptr;
        }
        if (tag.kind == TemplateTagKind::Unescaped && kind == TemplateKind::Html) {
            *line = LineOfOffset(text, tag.offset);
            *reason =
                "an unescaped value ({{{name}}} or {{&name}}) is not allowed in an HTML template";
            return nullptr;
        }
    }
    // The library escapes for HTML by default; the identity function makes a Text template show
    // "&" as "&". It must be set before the tree becomes const, and Render's copies carry it
    // along.
    if (kind == TemplateKind::Text) {
        parsed->tree.set_custom_escape([](const std::string& value) { return value; });
    }
    // Not make_shared, which cannot reach the private constructor.
    return std::shared_ptr<const MailTemplate>(new MailTemplate(std::move(parsed), kind));
}

// The values as the library's context: the submission's names, and
// "fields" beside them rather than inside, so that its list is made once
// and never copied again (the library's values copy what is set into them).
// The lookups are the library's own: innermost first, "." the innermost,
// "a.b" part by part.
class ValuesContext : public mustache::basic_context<std::string> {
  public:
    ValuesContext(const mustache::data* names, const mustache::data* fields)
        : m_names(names), m_fields(fields) {
        // The names stay at the bottom of the stack, so a lookup that fails in a section's item
        // ends here.
        m_items.push_back(names);
    }
    void push(const mustache::data* data) override { m_items.push_back(data); }
    void pop() override { m_items.pop_back(); }
    const mustache::data* get(const std::string& name) const override {
        // Answered before the split, which would otherwise take "." for a path of empty parts.
        if (name == ".") {
            return m_items.back();
        }
        const std::vector<std::string> parts = name.find('.') == std::string::npos
                                                   ? std::vector<std::string>{name}
                                                   : mustache::split(name, '.');
        // A dotted path has to resolve wholly within one item; a partial match is dropped and the
        // search goes outward. Inside {{#fields}}, "name" is the item's own, while "id" is not in
        // the item and comes from the names below it.
        for (auto item = m_items.rbegin(); item != m_items.rend(); ++item) {
            const mustache::data* found = *item;
            for (const std::string& part : parts) {
                found = Find(found, part);
                if (found == nullptr) {
                    break;
                }
            }
            if (found != nullptr) {
                return found;
            }
        }
        return nullptr;
    }
    const mustache::data* get_partial(const std::string&) const override {
        return nullptr;  // refused when parsed
    }

  private:
    const mustache::data* Find(const mustache::data* in, const std::string& name) const {
        // Only the names object answers for the list, so an item met on the way outward does not.
        if (in == m_names && m_fields != nullptr && name == "fields") {
            return m_fields;
        }
        return in->get(name);
    }

    const mustache::data* m_names;
    const mustache::data* m_fields;  // null: no fields shown
    std::vector<const mustache::data*> m_items;
};

struct TemplateValues::Values {
    mustache::data names{mustache::data::type::object};
    mustache::data fields{mustache::data::type::list};
    bool withFields = true;
};

TemplateValues::TemplateValues(const Submission& submission, bool withFields) {
    auto made = std::make_unique<Values>();
    made->withFields = withFields;
    if (withFields) {
        for (const FormField& field : submission.fields) {
            const std::string value = CleanValue(field.value);
            // The first of a name, as FindSubmissionField; "fields" is the list.
            if (field.name != "fields" && !made->names.get(field.name)) {
                made->names.set(field.name, value);
            }
            // Every field goes into the list, repeated names too: with topic=a and topic=b,
            // {{topic}} shows a and the list shows both.
            mustache::object item;
            item.emplace("name", mustache::data(field.name));
            item.emplace("value", mustache::data(value));
            made->fields.push_back(mustache::data(std::move(item)));
        }
    }
    // The submission's own names win over fields that share them.
    made->names.set("id", submission.id);
    made->names.set("time", SubmissionTimeUtc(submission.timeMs));
    made->names.set("form", submission.form);
    values_ = std::move(made);
}

TemplateValues::~TemplateValues() = default;

std::string MailTemplate::Render(const Submission& submission, bool withFields) const {
    return Render(TemplateValues(submission, withFields));
}

std::string MailTemplate::Render(const TemplateValues& values) const {
    const TemplateValues::Values& v = *values.values_;
    ValuesContext context(&v.names, v.withFields ? &v.fields : nullptr);
    mustache::mustache tree(parsed_->tree);
    // Done after rendering so that line ends from the template and from the values are treated
    // alike, even a CR ending a value right before the template's LF, which together make one line
    // end.
    return WithCrLf(tree.render(context));
}

}  // namespace larkpost

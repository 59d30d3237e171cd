// MailTemplate: one operator's Mustache template of a mail's text, read and
// parsed once from its file, then only read: Render makes the text for one
// submission, the visitor's values substituted and never parsed as template
// text. Immutable after Load; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "gateway/submission.h"

namespace larkpost {

// A template file, at most: an operator's page of text, not a data file.
constexpr size_t kMaxTemplateBytes = 256 * 1024;

enum class TemplateKind { Text, Html };

// What a template shows of one submission (see MailTemplate::Render), made
// once for all the templates that render it. Immutable; any thread.
class TemplateValues {
  public:
    explicit TemplateValues(const Submission& submission, bool withFields = true);
    ~TemplateValues();
    TemplateValues(const TemplateValues&) = delete;
    TemplateValues& operator=(const TemplateValues&) = delete;

  private:
    friend class MailTemplate;
    struct Values;  // the library's values
    std::unique_ptr<const Values> values_;
};

class MailTemplate {
  public:
    // Reads and parses the file at `path`; null with *line (1-based, of the
    // fault; 0 when the file itself cannot be read or is over
    // kMaxTemplateBytes) and *reason. Refused beside Mustache's own faults:
    // partials (`{{> name}}` would parse a value of that name as template
    // text) and, in an Html template, the unescaped tags `{{{name}}}` and
    // `{{&name}}`.
    static std::shared_ptr<const MailTemplate> Load(const std::string& path, TemplateKind kind,
                                                    int* line, std::string* reason);
    // The same from the template's text (`text` as a file would hold it).
    static std::shared_ptr<const MailTemplate> Parse(const std::string& text, TemplateKind kind,
                                                     int* line, std::string* reason);

    TemplateKind Kind() const { return kind_; }

    // The text for `submission`: its fields by name,
    // {{#fields}}{{name}}: {{value}}{{/fields}} in order, {{id}}, {{time}}
    // (SubmissionTimeUtc), {{form}}. With withFields false, only id, time and
    // form are set (no visitor text at all). Values lose their control
    // characters other than CR, LF and tab; an Html template's values are
    // HTML-escaped, a Text template's are not. Line ends are CR LF.
    std::string Render(const Submission& submission, bool withFields = true) const;
    // The same from values made once for several templates.
    std::string Render(const TemplateValues& values) const;

    ~MailTemplate();
    MailTemplate(const MailTemplate&) = delete;
    MailTemplate& operator=(const MailTemplate&) = delete;

  private:
    struct Parsed;  // the parser's tree of the text
    MailTemplate(std::unique_ptr<const Parsed> parsed, TemplateKind kind);

    // Parsed once; each Render works on a copy of the tree, since the
    // library's render is not const.
    std::unique_ptr<const Parsed> parsed_;
    TemplateKind kind_;
};

}  // namespace larkpost

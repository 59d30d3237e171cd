// A form's auto-reply settings read from their policy lines, and the checks
// that keep an auto-reply from becoming a way to mail strangers.
#include "gateway/policy/auto_reply_settings.h"

#include "gateway/policy/address_shapes.h"

namespace larkpost {

namespace {

// Guards against a setting given twice in one form. A zero in *seenLine means not met yet, so real
// lines have to start at 1. The line is recorded before the value is checked, and a repeat keeps
// the first line.
bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine) +
                  " in this form";
        return false;
    }
    *seenLine = line;
    return true;
}

// Used for the subject, which becomes a mail header, where a CR or LF would end the line. The cast
// keeps UTF-8 bytes, negative as signed char, from passing for control characters.
bool HoldsControl(std::string_view text) {
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Has to list exactly the names Apply handles, since Apply takes any name it does not compare for
// the interval.
bool AutoReplySettingsReader::Knows(std::string_view name) {
    return name == "auto-reply-template" || name == "auto-reply-subject" ||
           name == "auto-reply-interval";
}

bool AutoReplySettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                    std::string* reason) {
    AutoReplySettings& s = *m_settings;
    if (name == "auto-reply-template") {
        if (!Once(&s.m_templateLine, line, name, reason)) {
            return false;
        }
        // Emptiness is tested first because front() needs a character. Refusing an empty path also
        // keeps IsOn true to its meaning: a stored path is a template that was set.
        if (value.empty() || value.front() != '/') {
            *reason = "auto-reply-template wants an absolute path, not " + Quoted(value);
            return false;
        }
        s.m_templatePath = std::string(value);
        return true;
    }
    if (name == "auto-reply-subject") {
        if (!Once(&s.m_subjectLine, line, name, reason)) {
            return false;
        }
        // The limit counts bytes, not characters: a hundred two-byte UTF-8 letters fill 200.
        if (value.empty() || value.size() > kMaxAutoReplySubjectBytes || HoldsControl(value)) {
            *reason = "auto-reply-subject wants 1 to " + std::to_string(kMaxAutoReplySubjectBytes) +
                      " bytes of text without control characters, not " + Quoted(value);
            return false;
        }
        s.m_subject = std::string(value);
        return true;
    }
    // No name is compared here; the caller must have asked Knows.
    if (!Once(&s.m_intervalLine, line, name, reason)) {
        return false;
    }
    // "12h" is stored as 43200000. A refused duration leaves the default of seven days in place.
    if (!ParseDuration(value, kMinAutoReplyIntervalMs, kMaxAutoReplyIntervalMs, &s.m_intervalMs)) {
        *reason =
            "auto-reply-interval needs a duration such as 30s, 12h or 7d, from 1s to 365d, not " +
            Quoted(value);
        return false;
    }
    return true;
}

// Tests one need after another and reports the first that is not met, so an operator who lacks
// several sees them one at a time.
bool AutoReplySettingsReader::CheckAutoReply(const AutoReplySettings& settings, int formLine,
                                             std::string_view replyToField,
                                             const BotCheckSettings& botCheck,
                                             const SendRate& clientRate, bool spoolOn, int* line,
                                             std::string* reason) {
    // A subject or interval without a template would have no effect, so it is refused rather than
    // ignored. When both are there, the subject's line is the one named. A form with none of the
    // three settings passes.
    if (!settings.IsOn()) {
        if (settings.m_subjectLine != 0 || settings.m_intervalLine != 0) {
            *line = settings.m_subjectLine != 0 ? settings.m_subjectLine : settings.m_intervalLine;
            *reason = std::string(settings.m_subjectLine != 0 ? "auto-reply-subject"
                                                              : "auto-reply-interval") +
                      " needs auto-reply-template";
            return false;
        }
        return true;
    }
    *line = settings.m_templateLine != 0 ? settings.m_templateLine : formLine;
    // From here on *line is already set, even when the result is true, so callers should read it
    // only after a false.
    if (settings.m_subject.empty()) {
        *reason =
            "auto-reply-template needs auto-reply-subject: the auto-reply's subject is the "
            "operator's own";
        return false;
    }
    if (replyToField.empty()) {
        *reason =
            "auto-reply-template needs reply-to-field: the auto-reply goes to the address "
            "in that field";
        return false;
    }
    if (botCheck.Kind() == BotCheckKind::None) {
        *reason =
            "auto-reply-template needs a bot-check, the form's own or the global one: "
            "without one, a bot makes the gateway mail any address it names";
        return false;
    }
    if (!clientRate.IsSet()) {
        *reason = "auto-reply-template needs a send-rate, the form's own or the global one";
        return false;
    }
    if (!spoolOn) {
        *reason =
            "auto-reply-template needs spool: the auto-replies sent are counted in its "
            "database, and each one goes through it";
        return false;
    }
    return true;
}

}  // namespace larkpost

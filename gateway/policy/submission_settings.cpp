// The stored submissions' settings read from their policy lines.
#include "gateway/policy/submission_settings.h"

#include <algorithm>

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/bot_check_settings.h"

namespace larkpost {
namespace {

// Shared by every branch of Apply. A stored line of 0 means the setting was never given, so this
// relies on the parser's lines being nonzero. The first call records the line and a second one is
// refused with the earlier line in the reason, so a duplicate never overrides a value.
bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine);
        return false;
    }
    *seenLine = line;
    return true;
}

}  // namespace

// Takes the smallest nonzero line: with keep-submissions on 12, keep-spam on 7 and the others at
// 0, the result is 7.
int SubmissionSettings::FirstLine() const {
    int first = 0;
    for (const int line : {m_keepLine, m_attachmentsLine, m_clientAddressLine, m_spamLine}) {
        if (line != 0 && (first == 0 || line < first)) {
            first = line;
        }
    }
    return first;
}

// Goes by the lines, not the values, so an explicit no survives a global yes. Only values are
// copied: the lines stay 0, and FirstLine still reports just what was set here.
void SubmissionSettings::InheritUnset(const SubmissionSettings& global) {
    if (m_keepLine == 0) {
        m_keepMs = global.m_keepMs;
    }
    if (m_attachmentsLine == 0) {
        m_attachments = global.m_attachments;
    }
    if (m_clientAddressLine == 0) {
        m_clientAddress = global.m_clientAddress;
    }
    if (m_spamLine == 0) {
        m_spam = global.m_spam;
    }
}

bool SubmissionSettingsReader::Knows(std::string_view name) {
    return name == "keep-submissions" || name == "keep-attachments" ||
           name == "keep-client-address" || name == "keep-spam";
}

bool SubmissionSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                     std::string* reason) {
    SubmissionSettings& s = *m_settings;
    if (name == "keep-submissions") {
        if (!Once(&s.m_keepLine, line, name, reason)) {
            return false;
        }
        if (!ParseDuration(value, kMinKeepSubmissionsMs, kMaxKeepSubmissionsMs, &s.m_keepMs)) {
            *reason =
                "keep-submissions needs a duration such as 30s, 12h or 90d, from 1s to 3650d, "
                "not " +
                Quoted(value);
            return false;
        }
        return true;
    }
    // Whatever is neither of the first two names lands on keep-spam, so the caller must have
    // passed the name through Knows.
    int* seen = name == "keep-attachments"      ? &s.m_attachmentsLine
                : name == "keep-client-address" ? &s.m_clientAddressLine
                                                : &s.m_spamLine;
    bool* flag = name == "keep-attachments"      ? &s.m_attachments
                 : name == "keep-client-address" ? &s.m_clientAddress
                                                 : &s.m_spam;
    if (!Once(seen, line, name, reason)) {
        return false;
    }
    // The match is exact: Yes, true or an empty value is refused, and the flag keeps its former
    // value.
    if (value != "yes" && value != "no") {
        *reason = std::string(name) + " wants yes or no, not " + Quoted(value);
        return false;
    }
    *flag = value == "yes";
    return true;
}

bool SubmissionSettingsReader::Finish(const SubmissionSettings& settings, bool spool, int* line,
                                      std::string* reason) {
    // A nonzero first equals the line of a setting that was given, never an unset one's 0, so
    // comparing it with the stored lines below recovers the name.
    const int first = settings.FirstLine();
    if (first == 0 || spool) {
        return true;
    }
    *line = first;
    const std::string name = first == settings.m_keepLine            ? "keep-submissions"
                             : first == settings.m_attachmentsLine   ? "keep-attachments"
                             : first == settings.m_clientAddressLine ? "keep-client-address"
                                                                     : "keep-spam";
    *reason = name + " needs spool: submissions are kept in the spool's database";
    return false;
}

}  // namespace larkpost

// Reading the keep-sessions settings: whole numbers within their bounds, each
// set once, and only beside the relay's server.
#include "gateway/policy/kept_sessions.h"

#include "gateway/policy/address_shapes.h"

namespace larkpost {

namespace {

constexpr size_t kMaxDigits = 6;  // more than any bound here needs

}  // namespace

bool KeptSessionsReader::Knows(std::string_view name) {
    return name == "keep-sessions" || name == "keep-sessions-idle" ||
           name == "keep-sessions-max-mails";
}

bool KeptSessionsReader::Apply(int line, std::string_view name, std::string_view value,
                               std::string* reason) {
    struct Setting {
        int* field;
        int* setLine;
        int low;
        int high;
        const char* unit;
    };
    // One row per setting lets the checks below serve all three. The last row takes any other
    // name, so callers must ask Knows first.
    const Setting setting =
        name == "keep-sessions"
            ? Setting{&m_kept->sessions, &m_sessionsLine, 0, kMaxKeptSessions, "sessions"}
        : name == "keep-sessions-idle"
            ? Setting{&m_kept->idleSeconds, &m_idleLine, 1, kMaxKeptIdleSeconds, "seconds"}
            : Setting{&m_kept->maxMails, &m_maxMailsLine, 1, kMaxKeptMaxMails, "mails"};
    // 0 means not yet set, which works because policy lines are counted from 1.
    if (*setting.setLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*setting.setLine);
        return false;
    }
    int64_t number = 0;
    // The line is recorded only once the value is accepted. A mail count of 100000 uses all six
    // digits of kMaxDigits, so a bound of a million would need that raised too.
    if (!ReadWholeNumber(value, kMaxDigits, setting.low, setting.high, &number)) {
        *reason = std::string(name) + " wants a whole number of " + setting.unit + " from " +
                  std::to_string(setting.low) + " to " + std::to_string(setting.high) + ", not " +
                  Quoted(value);
        return false;
    }
    *setting.field = static_cast<int>(number);
    *setting.setLine = line;
    return true;
}

// Run this only after the last Apply: settings may come in any order, so a missing one is known
// only at the end.
bool KeptSessionsReader::Finish(int serverLine, int* line, std::string* reason) const {
    // Tests whether the setting was given, not its value, so "keep-sessions = 0" needs a server as
    // well.
    if (m_sessionsLine != 0 && serverLine == 0) {
        *line = m_sessionsLine;
        *reason =
            "keep-sessions needs server: sessions are kept only with the relay the policy "
            "names, never with a server a form names";
        return false;
    }
    for (const auto& [setLine, name] : {std::pair{m_idleLine, "keep-sessions-idle"},
                                        std::pair{m_maxMailsLine, "keep-sessions-max-mails"}}) {
        if (setLine != 0 && m_sessionsLine == 0) {
            *line = setLine;
            *reason = std::string(name) + " has no use without keep-sessions";
            return false;
        }
    }
    return true;
}

}  // namespace larkpost

// The spool's settings read from their policy lines.
#include "gateway/policy/spool_settings.h"

#include <charconv>

#include "gateway/policy/bot_check_settings.h"

namespace larkpost {

namespace {

// The line number doubles as the seen mark, 0 meaning not yet, so `line` must be at least 1. It is
// recorded before the caller checks the value.
bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine);
        return false;
    }
    *seenLine = line;
    return true;
}

bool ParseCount(std::string_view value, int64_t high, int64_t* out) {
    int64_t parsed = 0;
    const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // from_chars stops at the first character that is no digit, so "10k" parses as 10 and is
    // refused because `end` falls short of the text's end. A number too big for int64_t sets
    // `status`, and "-5" parses but is below 1. *out is written only on success, so a refused
    // value keeps the old count.
    if (status != std::errc() || end != value.data() + value.size() || parsed < 1 ||
        parsed > high) {
        return false;
    }
    *out = parsed;
    return true;
}

}  // namespace

bool SpoolSettingsReader::Knows(std::string_view name) {
    return name == "spool" || name == "spool-max-messages" || name == "spool-max-bytes" ||
           name == "spool-retry" || name == "spool-retry-max" || name == "spool-lifetime";
}

bool SpoolSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                std::string* reason) {
    SpoolSettings& s = *m_settings;
    if (name == "spool") {
        if (!Once(&s.m_pathLine, line, name, reason)) {
            return false;
        }
        if (value.empty() || value.front() != '/') {
            *reason = "spool needs an absolute file path";
            return false;
        }
        s.m_path = std::string(value);
        return true;
    }
    if (name == "spool-max-messages" || name == "spool-max-bytes") {
        const bool messages = name == "spool-max-messages";
        if (!Once(messages ? &s.m_maxMessagesLine : &s.m_maxBytesLine, line, name, reason)) {
            return false;
        }
        const int64_t high = messages ? kMaxSpoolMaxMessages : kMaxSpoolMaxBytes;
        if (!ParseCount(value, high, messages ? &s.m_maxMessages : &s.m_maxBytes)) {
            *reason = std::string(name) + " needs a whole number from 1 to " + std::to_string(high);
            return false;
        }
        return true;
    }
    // Three names are left here, and whatever is neither spool-retry nor spool-retry-max counts as
    // spool-lifetime; Knows has to keep other names out.
    int* seen = name == "spool-retry"       ? &s.m_retryLine
                : name == "spool-retry-max" ? &s.m_retryMaxLine
                                            : &s.m_lifetimeLine;
    int64_t* ms = name == "spool-retry"       ? &s.m_retryMs
                  : name == "spool-retry-max" ? &s.m_retryMaxMs
                                              : &s.m_lifetimeMs;
    const int64_t high = name == "spool-lifetime" ? kMaxSpoolLifetimeMs : kMaxSpoolRetryMs;
    if (!Once(seen, line, name, reason)) {
        return false;
    }
    // The bounds in the reason are written out as text, so changing a constant means changing its
    // text as well.
    if (!ParseDuration(value, kMinSpoolRetryMs, high, ms)) {
        *reason = std::string(name) +
                  " needs a duration such as 500ms, 30s, 5m, 1h or 5d, from 100ms to " +
                  (name == "spool-lifetime" ? "365d" : "7d");
        return false;
    }
    return true;
}

bool SpoolSettingsReader::Finish(int* line, std::string* reason) const {
    const SpoolSettings& s = *m_settings;
    if (s.m_pathLine == 0) {
        for (const int other : {s.m_maxMessagesLine, s.m_maxBytesLine, s.m_retryLine,
                                s.m_retryMaxLine, s.m_lifetimeLine}) {
            if (other != 0) {
                *line = other;
                *reason = "the spool's settings need spool = PATH";
                return false;
            }
        }
        return true;
    }
    // Compared only now, since either setting may come first or keep its default. A spool-retry of
    // 2h against a spool-retry-max of 1h is 7200000 over 3600000 and fails; equal values pass. If
    // only spool-retry-max was written, its line takes the blame.
    if (s.m_retryMs > s.m_retryMaxMs) {
        *line = s.m_retryLine != 0 ? s.m_retryLine : s.m_retryMaxLine;
        *reason = "spool-retry is longer than spool-retry-max";
        return false;
    }
    return true;
}

}  // namespace larkpost

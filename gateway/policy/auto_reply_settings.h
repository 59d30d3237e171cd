// A defined form's auto-reply: the template of its text, its fixed subject
// and the interval within which one address gets one at most. Only the
// settings: whether the form may have one is checked once the whole policy is
// read (CheckAutoReply), and the template is read where the snapshot is made.
// Part of the immutable policy; read by any request thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/rates.h"

namespace larkpost {

constexpr int64_t kDefaultAutoReplyIntervalMs = int64_t{7} * 24 * 3600 * 1000;  // 7d
constexpr int64_t kMinAutoReplyIntervalMs = 1000;
// The longest interval that may be set; the ledger forgets older rows of
// every form, those of forms no longer defined too.
constexpr int64_t kMaxAutoReplyIntervalMs = int64_t{365} * 24 * 3600 * 1000;
constexpr size_t kMaxAutoReplySubjectBytes = 200;  // one header line, folded or not

class AutoReplySettings {
  public:
    // auto-reply-template: the text template's file, an absolute path; ""
    // when the form has no auto-reply.
    const std::string& TemplatePath() const { return m_templatePath; }
    int TemplateLine() const { return m_templateLine; }
    bool IsOn() const { return !m_templatePath.empty(); }
    // auto-reply-subject: the operator's own text, never the visitor's.
    const std::string& Subject() const { return m_subject; }
    // auto-reply-interval: at most one auto-reply per address within it.
    int64_t IntervalMs() const { return m_intervalMs; }

  private:
    friend class AutoReplySettingsReader;

    std::string m_templatePath;
    std::string m_subject;
    int64_t m_intervalMs = kDefaultAutoReplyIntervalMs;
    int m_templateLine = 0;
    int m_subjectLine = 0;
    int m_intervalLine = 0;
};

// The settings above as the policy parser meets them in one form's section.
class AutoReplySettingsReader {
  public:
    explicit AutoReplySettingsReader(AutoReplySettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "auto-reply-template, auto-reply-subject, auto-reply-interval";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the form's settings are complete (its own over the global ones):
    // an auto-reply needs its subject, the visitor's address
    // (`replyToField`), a bot check, a send rate and the spool whose
    // database counts the replies sent. False with the line at fault (the
    // setting's, else `formLine`) and the reason.
    static bool CheckAutoReply(const AutoReplySettings& settings, int formLine,
                               std::string_view replyToField, const BotCheckSettings& botCheck,
                               const SendRate& clientRate, bool spoolOn, int* line,
                               std::string* reason);

  private:
    AutoReplySettings* m_settings;
};

}  // namespace larkpost

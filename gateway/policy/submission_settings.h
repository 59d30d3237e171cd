// The settings of stored submissions, global defaults a form may set for
// itself: how long a submission is kept (`keep-submissions`; off unless
// set), and whether its files' bytes, its client's address and the spam it
// refused are kept with it. Every one needs the spool's database. Part of
// the immutable policy; read by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

constexpr int64_t kMinKeepSubmissionsMs = 1000;                          // 1s
constexpr int64_t kMaxKeepSubmissionsMs = int64_t{3650} * 86400 * 1000;  // ten years

class SubmissionSettings {
  public:
    // keep-submissions: ms a submission is kept; 0 when none is.
    int64_t KeepMs() const { return m_keepMs; }
    bool Keeps() const { return m_keepMs > 0; }
    // keep-attachments (no), keep-client-address (yes), keep-spam (no).
    bool KeepsAttachments() const { return m_attachments; }
    bool KeepsClientAddress() const { return m_clientAddress; }
    bool KeepsSpam() const { return m_spam; }

    // The first line of any of the four set here; 0 when none is.
    int FirstLine() const;

    // Takes each of the four that was not set from `global`.
    void InheritUnset(const SubmissionSettings& global);

  private:
    friend class SubmissionSettingsReader;

    int64_t m_keepMs = 0;
    bool m_attachments = false;
    bool m_clientAddress = true;
    bool m_spam = false;
    int m_keepLine = 0;
    int m_attachmentsLine = 0;
    int m_clientAddressLine = 0;
    int m_spamLine = 0;
};

// The settings above as the policy parser meets them, one call a line.
class SubmissionSettingsReader {
  public:
    explicit SubmissionSettingsReader(SubmissionSettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "keep-submissions, keep-attachments, keep-client-address, keep-spam";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line: any of them needs `spool`. False with the line of
    // the first one and the reason.
    static bool Finish(const SubmissionSettings& settings, bool spool, int* line,
                       std::string* reason);

  private:
    SubmissionSettings* m_settings;
};

}  // namespace larkpost

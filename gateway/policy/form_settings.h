// The settings of SendForm, the command for forms of today: how many files a
// form may attach and how large they may be in all, and the honeypot field
// that marks a post as a bot's. Part of the immutable policy; read by any
// request thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

constexpr int kDefaultMaxAttachments = 5;
constexpr int kMaxAttachmentsBound = 100;  // the largest max-attachments that may be set
constexpr size_t kDefaultMaxAttachmentBytes = size_t{10} << 20;  // 10 MiB, all files together
constexpr size_t kMaxAttachmentBytesBound = size_t{1} << 30;  // the host's body counts in 32 bits

class FormSettings {
  public:
    // max-attachments: files one SendForm may attach (0: none).
    int MaxAttachments() const { return m_maxAttachments; }
    // max-attachment-bytes: the files' bytes together, before encoding.
    size_t MaxAttachmentBytes() const { return m_maxAttachmentBytes; }
    // honeypot: the field a person leaves empty; "" when there is none.
    const std::string& Honeypot() const { return m_honeypot; }

    // Takes each of the three that was not set from `global`.
    void InheritUnset(const FormSettings& global);

    bool IsEmpty() const {
        return m_maxAttachmentsLine == 0 && m_maxBytesLine == 0 && m_honeypot.empty();
    }

  private:
    friend class FormSettingsReader;

    int m_maxAttachments = kDefaultMaxAttachments;
    size_t m_maxAttachmentBytes = kDefaultMaxAttachmentBytes;
    std::string m_honeypot;
    int m_maxAttachmentsLine = 0;
    int m_maxBytesLine = 0;
    int m_honeypotLine = 0;
};

// The settings above as the policy parser meets them. One policy being read
// at a time.
class FormSettingsReader {
  public:
    explicit FormSettingsReader(FormSettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames = "max-attachments, max-attachment-bytes, honeypot";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

  private:
    FormSettings* m_settings;
};

// Reads a byte count: digits, optionally followed by k (KiB) or M (MiB).
// False when `text` is no such count or it passes `bound`.
bool ParseByteCount(std::string_view text, size_t bound, size_t* bytes);

}  // namespace larkpost

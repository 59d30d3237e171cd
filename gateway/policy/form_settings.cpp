/*
 * Checks the attachment limits and honeypot name of SendForm and stores them in the FormSettings
 * that the reader was given. Apply sends each setting through Once, which notes its line before
 * the value is checked, so a second try at a refused setting counts as a repeat. A line of 0 marks
 * a setting that was not given, and InheritUnset goes by that when it fills gaps from the global
 * settings.
 */
#include "gateway/policy/form_settings.h"

#include <strings.h>

#include "gateway/policy/address_shapes.h"

namespace larkpost {
namespace {

// The fields of Send, which SendForm reads with their meaning: no honeypot.
constexpr std::string_view kSendFields[] = {
    "server", "to", "cc", "bcc", "from", "subject", "body", "subjectprefix", "okpage", "form"};

constexpr size_t kMaxHoneypotBytes = 64;
constexpr size_t kMaxByteCountDigits = 10;  // before its unit

bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine);
        return false;
    }
    *seenLine = line;
    return true;
}

// A field name a form can carry and a policy line can name: printable ASCII
// without blanks, "=" or "&".
bool IsFieldName(std::string_view text) {
    if (text.empty() || text.size() > kMaxHoneypotBytes) {
        return false;
    }
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, the 0x7F test refuses them.
        if (ch <= 0x20 || ch >= 0x7F || ch == '=' || ch == '&') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseByteCount(std::string_view text, size_t bound, size_t* bytes) {
    size_t unit = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        unit = size_t{1} << 10;
        text.remove_suffix(1);
    } else if (!text.empty() && text.back() == 'M') {
        unit = size_t{1} << 20;
        text.remove_suffix(1);
    }
    int64_t count = 0;
    // Dividing the bound by the unit keeps the product below within `bound`, so it can't overflow:
    // with a bound of 1 GiB, M allows 2^30 / 2^20 = 1024, and 1025M is refused.
    if (!ReadWholeNumber(text, kMaxByteCountDigits, 0, static_cast<int64_t>(bound / unit),
                         &count)) {
        return false;
    }
    *bytes = static_cast<size_t>(count) * unit;
    return true;
}

void FormSettings::InheritUnset(const FormSettings& global) {
    // The line decides, not the value, so a form that sets max-attachments = 0 keeps its 0 instead
    // of taking the global number.
    if (m_maxAttachmentsLine == 0) {
        m_maxAttachments = global.m_maxAttachments;
    }
    if (m_maxBytesLine == 0) {
        m_maxAttachmentBytes = global.m_maxAttachmentBytes;
    }
    if (m_honeypotLine == 0) {
        m_honeypot = global.m_honeypot;
    }
}

bool FormSettingsReader::Knows(std::string_view name) {
    return name == "max-attachments" || name == "max-attachment-bytes" || name == "honeypot";
}

bool FormSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                               std::string* reason) {
    if (name == "max-attachments") {
        if (!Once(&m_settings->m_maxAttachmentsLine, line, name, reason)) {
            return false;
        }
        size_t count = 0;
        // The bound alone would not stop a suffix: 100 / 1024 is 0, so "0k" would fit. back()
        // needs a value that isn't empty, which ParseOperatorPolicy checks before it calls.
        if (value.back() == 'k' || value.back() == 'K' || value.back() == 'M' ||
            !ParseByteCount(value, kMaxAttachmentsBound, &count)) {
            *reason = "max-attachments wants a whole number from 0 to " +
                      std::to_string(kMaxAttachmentsBound) + ", not " + Quoted(value);
            return false;
        }
        m_settings->m_maxAttachments = static_cast<int>(count);
        return true;
    }
    if (name == "max-attachment-bytes") {
        if (!Once(&m_settings->m_maxBytesLine, line, name, reason)) {
            return false;
        }
        if (!ParseByteCount(value, kMaxAttachmentBytesBound, &m_settings->m_maxAttachmentBytes)) {
            *reason =
                "max-attachment-bytes wants a number of bytes (k and M suffixes allowed) "
                "up to 1024M, not " +
                Quoted(value);
            return false;
        }
        return true;
    }
    if (!Once(&m_settings->m_honeypotLine, line, name, reason)) {
        return false;
    }
    if (!IsFieldName(value)) {
        *reason = "honeypot wants a form field's name (up to " + std::to_string(kMaxHoneypotBytes) +
                  " printable characters, no = or &), not " + Quoted(value);
        return false;
    }
    for (const std::string_view field : kSendFields) {
        // The extra byte takes in the terminating NUL, so whole names are compared, not prefixes:
        // "TO" is refused as Send's "to", while "token" differs at the third byte and passes.
        if (strncasecmp(std::string(field).c_str(), std::string(value).c_str(), field.size() + 1) ==
            0) {
            *reason = "honeypot must name a field of its own, not Send's " + Quoted(field);
            return false;
        }
    }
    m_settings->m_honeypot = std::string(value);
    return true;
}

}  // namespace larkpost

/*
 * Walks a reply line by line to find its end, and reads the code from its first characters.
 * FindEnd keeps its offsets between calls, counted from the reply's first byte, so the data may
 * grow at its end but must not lose its front meanwhile.
 */
#include "smtp/reply_scanner.h"

#include <algorithm>
#include <cctype>

namespace larkpost {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kContinuationMarkAt = 3;  // "250-": the fourth character

}  // namespace

ReplyScanner::ReplyScanner(std::string_view terminator)
    : m_terminator(terminator.empty() ? kLineEnd : terminator) {}

size_t ReplyScanner::FindEnd(const char* data, size_t size) {
    const std::string_view text(data, size);
    for (;;) {
        const size_t at = text.find(m_terminator, m_searchFrom);
        if (at == std::string_view::npos) {
            // A terminator may begin in the last bytes and end in the next piece.
            const size_t overlap = m_terminator.size() - 1;
            // With "\r\n" and 10 bytes ending in CR, the search resumes at 9, so an LF arriving
            // next completes the match.
            m_searchFrom = std::max(m_lineStart, size > overlap ? size - overlap : 0);
            return 0;
        }
        const size_t lineLength = at - m_lineStart;
        // A bare "250" has no fourth character in its line and ends the reply.
        const bool continues =
            lineLength > kContinuationMarkAt && text[m_lineStart + kContinuationMarkAt] == '-';
        m_lineStart = at + m_terminator.size();
        m_searchFrom = m_lineStart;
        if (!continues) {
            return m_lineStart;
        }
    }
}

int ScanReplyCode(const char* text, size_t length) {
    constexpr size_t kCodeLength = 3;
    // Blanks and a sign use up these three characters too: "-250" gives -25.
    const size_t end = std::min(length, kCodeLength);
    size_t i = 0;
    while (i < end && text[i] != '\0' && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int code = 0;
    bool anyDigit = false;
    for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        code = code * 10 + (text[i] - '0');
        anyDigit = true;
    }
    if (!anyDigit) {
        return 0;
    }
    return negative ? -code : code;
}

}  // namespace larkpost

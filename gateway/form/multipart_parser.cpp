#include "gateway/form/multipart_parser.h"

#include <string.h>

#include <cstring>

namespace larkpost {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool IsBoundaryChar(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::strchr("'()+_,-./:=? ", ch) != nullptr;
}

bool IsTokenChar(unsigned char ch) {
    return ch > 0x20 && ch < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", ch) == nullptr;
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// Where `needle` starts in `haystack` from `from` on, or npos. Linear
// (glibc's two-way search), so no body can make it quadratic.
size_t Find(std::string_view haystack, std::string_view needle, size_t from) {
    if (from >= haystack.size()) {
        return std::string_view::npos;
    }
    const void* at =
        memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - haystack.data());
}

}  // namespace

const char* DescribeMultipartError(MultipartError error) {
    switch (error) {
        case MultipartError::kNone:
            return "no error";
        case MultipartError::kBadBoundary:
            return "its boundary is not one MIME allows";
        case MultipartError::kTooManyParts:
            return "it has too many parts";
        case MultipartError::kPartHeaderTooLarge:
            return "a part's header is too large";
        case MultipartError::kMalformedPartHeader:
            return "a part's header is malformed";
        case MultipartError::kBoundaryInsideData:
            return "its boundary occurs inside a part";
        case MultipartError::kNoClosingDelimiter:
            return "it ends before its closing boundary";
        case MultipartError::kStopped:
            return "a part was refused";
    }
    return "unknown error";
}

bool IsValidBoundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > kMaxBoundaryLength || boundary.back() == ' ') {
        return false;
    }
    for (const char ch : boundary) {
        if (!IsBoundaryChar(ch)) {
            return false;
        }
    }
    return true;
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink* sink,
                                 MultipartLimits limits)
    : m_delimiter("\r\n--" + std::string(boundary)), m_sink(sink), m_limits(limits) {
    // A body may open with its first delimiter: read it as if a line end came before.
    m_pending = kLineEnd;
    if (!IsValidBoundary(boundary)) {
        Fail(MultipartError::kBadBoundary);
    }
}

bool MultipartParser::Fail(MultipartError error) {
    m_state = State::kFailed;
    m_error = error;
    m_pending.clear();
    return false;
}

bool MultipartParser::Feed(std::string_view piece) {
    if (m_state == State::kFailed) {
        return false;
    }
    if (m_state == State::kEpilogue) {
        return true;
    }
    m_pending.append(piece);
    return Run();
}

bool MultipartParser::Finish() {
    if (m_state == State::kEpilogue) {
        return true;
    }
    if (m_state != State::kFailed) {
        Fail(MultipartError::kNoClosingDelimiter);
    }
    return false;
}

bool MultipartParser::Run() {
    size_t at = 0;
    bool progress = true;
    while (progress && m_state != State::kFailed) {
        const size_t before = at;
        const State state = m_state;
        bool ok = true;
        switch (m_state) {
            case State::kPreamble:
                ok = ReadData(&at, false);
                break;
            case State::kData:
                ok = ReadData(&at, true);
                break;
            case State::kAfterDelimiter:
                ok = ReadAfterDelimiter(&at);
                break;
            case State::kPadding:
                ok = ReadPadding(&at);
                break;
            case State::kHeaders:
                ok = ReadHeaders(&at);
                break;
            case State::kEpilogue:
                at = m_pending.size();
                break;
            case State::kFailed:
                break;
        }
        if (!ok) {
            return false;
        }
        progress = at != before || m_state != state;
    }
    m_pending.erase(0, at);
    return true;
}

// The preamble or a part's bytes up to the next delimiter; the bytes that may
// be the start of a delimiter split between pieces wait for the next one.
bool MultipartParser::ReadData(size_t* at, bool deliver) {
    const std::string_view pending(m_pending);
    const size_t found = Find(pending, m_delimiter, *at);
    size_t end = found;
    if (found == std::string_view::npos) {
        const size_t keep = m_delimiter.size() - 1;
        end = pending.size() > keep ? std::max(*at, pending.size() - keep) : *at;
    }
    if (deliver && end > *at && !m_sink->PartData(pending.substr(*at, end - *at))) {
        return Fail(MultipartError::kStopped);
    }
    *at = end;
    if (found != std::string_view::npos) {
        *at = found + m_delimiter.size();
        m_state = State::kAfterDelimiter;
    }
    return true;
}

// What follows a delimiter: "--" closes the body, blanks and a line end open
// the next part, anything else means the delimiter was part of the data.
bool MultipartParser::ReadAfterDelimiter(size_t* at) {
    const std::string_view pending(m_pending);
    if (*at >= pending.size()) {
        return true;
    }
    const char first = pending[*at];
    if (first == '-') {
        if (*at + 1 >= pending.size()) {
            return true;
        }
        if (pending[*at + 1] != '-') {
            return Fail(MultipartError::kBoundaryInsideData);
        }
        if (m_parts > 0 && !m_sink->EndPart()) {
            return Fail(MultipartError::kStopped);
        }
        *at += 2;
        m_state = State::kEpilogue;
        return true;
    }
    if (first != '\r' && !IsBlank(first)) {
        return Fail(MultipartError::kBoundaryInsideData);
    }
    m_state = State::kPadding;
    return true;
}

bool MultipartParser::ReadPadding(size_t* at) {
    const std::string_view pending(m_pending);
    while (*at < pending.size() && IsBlank(pending[*at])) {
        ++*at;
    }
    if (*at + 1 >= pending.size()) {
        return true;
    }
    if (pending.compare(*at, kLineEnd.size(), kLineEnd) != 0) {
        return Fail(MultipartError::kBoundaryInsideData);
    }
    *at += kLineEnd.size();
    if (m_parts > 0 && !m_sink->EndPart()) {
        return Fail(MultipartError::kStopped);
    }
    if (++m_parts > m_limits.maxParts) {
        return Fail(MultipartError::kTooManyParts);
    }
    m_state = State::kHeaders;
    m_headerScanned = 0;
    m_headerLineStart = 0;
    return true;
}

// A part's header block, once its empty line has come: its lines, then the
// sink's BeginPart. Each byte is looked at once, however the pieces fall: a
// CR without LF or a LF without CR is refused as soon as it is seen.
bool MultipartParser::ReadHeaders(size_t* at) {
    const std::string_view pending(m_pending);
    const std::string_view header = pending.substr(*at);
    size_t blockEnd = std::string_view::npos;  // after the empty line, counted from *at
    size_t i = m_headerScanned;
    for (; i < header.size(); ++i) {
        const char ch = header[i];
        if (ch == '\r') {
            if (i + 1 == header.size()) {
                break;  // its LF is still to come
            }
            if (header[i + 1] != '\n') {
                return Fail(MultipartError::kMalformedPartHeader);
            }
            continue;
        }
        if (ch != '\n') {
            continue;
        }
        if (i == 0 || header[i - 1] != '\r') {
            return Fail(MultipartError::kMalformedPartHeader);
        }
        if (i - 1 == m_headerLineStart) {
            blockEnd = i + 1;
            break;
        }
        m_headerLineStart = i + 1;
    }
    m_headerScanned = i;
    if (blockEnd == std::string_view::npos) {
        return header.size() > m_limits.maxPartHeaderBytes
                   ? Fail(MultipartError::kPartHeaderTooLarge)
                   : true;
    }
    if (blockEnd > m_limits.maxPartHeaderBytes) {
        return Fail(MultipartError::kPartHeaderTooLarge);
    }
    std::vector<PartHeaderField> fields;
    // The lines without the empty one that ends them.
    if (!ParseHeaderBlock(header.substr(0, blockEnd - kLineEnd.size()), &fields)) {
        return Fail(MultipartError::kMalformedPartHeader);
    }
    *at += blockEnd;
    if (!m_sink->BeginPart(fields)) {
        return Fail(MultipartError::kStopped);
    }
    m_state = State::kData;
    return true;
}

// Lines "Name: value" each ended by CR LF; no folding, no bare CR or LF, no
// control byte but a tab in a value.
bool MultipartParser::ParseHeaderBlock(std::string_view block,
                                       std::vector<PartHeaderField>* fields) {
    while (!block.empty()) {
        const size_t end = block.find(kLineEnd);
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end + kLineEnd.size());
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return false;
        }
        for (size_t i = 0; i < colon; ++i) {
            if (!IsTokenChar(static_cast<unsigned char>(line[i]))) {
                return false;
            }
        }
        std::string_view value = line.substr(colon + 1);
        for (const char ch : value) {
            const unsigned char byte = static_cast<unsigned char>(ch);
            if ((byte < 0x20 && ch != '\t') || byte == 0x7F) {
                return false;
            }
        }
        while (!value.empty() && IsBlank(value.front())) {
            value.remove_prefix(1);
        }
        while (!value.empty() && IsBlank(value.back())) {
            value.remove_suffix(1);
        }
        fields->push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return true;
}

}  // namespace larkpost

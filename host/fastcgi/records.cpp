/*
 * Converts between FastCGI's byte layout and whole records or name-value pairs. Incoming bytes go
 * through FcgiRecordReader, which keeps its place between calls so that a record may be split at
 * any byte; the content of PARAMS-style records is then taken apart pair by pair. Outgoing
 * messages are built as a body and passed to AppendFcgiRecord, which adds the header and pads the
 * content. Numbers of more than one byte are big-endian in both directions.
 */
#include "host/fastcgi/records.h"

#include <cstring>

namespace larkpost {

namespace {

constexpr uint8_t kPadding[8] = {};
constexpr uint32_t kLongLengthFlag = 0x80000000u;
constexpr size_t kShortLengthLimit = 128;  // lengths below this take one byte

// The length field has 16 bits, so content_length must not exceed 65535. A length of 300 is
// written as the bytes 1 and 44 (1 * 256 + 44).
void AppendHeader(std::string* out, uint8_t type, uint16_t request_id, size_t content_length,
                  size_t padding_length) {
    const char header[kFcgiHeaderBytes] = {
        static_cast<char>(kFcgiVersion),
        static_cast<char>(type),
        static_cast<char>(request_id >> 8),
        static_cast<char>(request_id & 0xFF),
        static_cast<char>((content_length >> 8) & 0xFF),
        static_cast<char>(content_length & 0xFF),
        static_cast<char>(padding_length),
        0,
    };
    out->append(header, sizeof header);
}

// Reads one length prefix; false when it is cut off.
bool ReadLength(std::string_view* text, size_t* length) {
    if (text->empty()) {
        return false;
    }
    // Goes through uint8_t first, since a plain char may be signed and 0x80 or more would
    // otherwise widen to a huge value.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>((*text)[i])); };
    if ((byte(0) & 0x80) == 0) {
        *length = byte(0);
        text->remove_prefix(1);
        return true;
    }
    if (text->size() < 4) {
        return false;
    }
    uint32_t value = (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)) & ~kLongLengthFlag;
    *length = value;
    text->remove_prefix(4);
    return true;
}

// The mirror of ReadLength: 127 takes one byte, while 128 becomes 0x80 0 0 0x80. The flag bit
// leaves 31 bits for the length.
void AppendLength(std::string* out, size_t length) {
    if (length < kShortLengthLimit) {
        out->push_back(static_cast<char>(length));
        return;
    }
    uint32_t value = static_cast<uint32_t>(length) | kLongLengthFlag;
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
                           static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
    out->append(bytes, sizeof bytes);
}

}  // namespace

// Works in stages whose progress lives in the members: leftover padding, header, content, then
// this record's padding. When the input runs out, the next call resumes at the stage that was cut
// short.
FcgiRecordReader::Status FcgiRecordReader::Next(std::string_view* input, FcgiRecord* record) {
    if (m_padding_left > 0) {
        size_t skip = m_padding_left < input->size() ? m_padding_left : input->size();
        input->remove_prefix(skip);
        m_padding_left -= skip;
        if (m_padding_left > 0) {
            return Status::kNeedMore;
        }
    }
    // Stays at the full 8 while content is awaited, so later calls for the same record skip this
    // block.
    if (m_header_have < kFcgiHeaderBytes) {
        size_t take = kFcgiHeaderBytes - m_header_have;
        if (take > input->size()) {
            take = input->size();
        }
        std::memcpy(m_header + m_header_have, input->data(), take);
        m_header_have += take;
        input->remove_prefix(take);
        if (m_header_have < kFcgiHeaderBytes) {
            return Status::kNeedMore;
        }
        if (m_header[0] != kFcgiVersion) {
            return Status::kBadVersion;
        }
        m_content_length = static_cast<size_t>(m_header[4]) << 8 | m_header[5];
        m_padding_length = m_header[6];
        // Cleared only when the next header is complete, because the record returned last may have
        // pointed into this buffer.
        m_content.clear();
    }
    std::string_view content;
    // An empty buffer means none of the content has been saved yet. A zero-length record also
    // passes here at once, even with no input left, and yields empty content.
    if (m_content.empty() && input->size() >= m_content_length) {
        content = input->substr(0, m_content_length);  // whole in the input: no copy
        input->remove_prefix(m_content_length);
    } else {
        size_t take = m_content_length - m_content.size();
        if (take > input->size()) {
            take = input->size();
        }
        m_content.append(input->data(), take);
        input->remove_prefix(take);
        if (m_content.size() < m_content_length) {
            return Status::kNeedMore;
        }
        content = m_content;
    }
    record->type = m_header[1];
    record->request_id = static_cast<uint16_t>(m_header[2] << 8 | m_header[3]);
    record->content = content;
    // The record is complete, so the next call starts a new header once any padding still owed is
    // skipped.
    m_header_have = 0;
    m_padding_left = m_padding_length;
    // Skips what padding has arrived. If 7 bytes are due and 3 are here, m_padding_left stays at 4
    // for the next call, and the record is returned without waiting for them.
    size_t skip = m_padding_left < input->size() ? m_padding_left : input->size();
    input->remove_prefix(skip);
    m_padding_left -= skip;
    return Status::kRecord;
}

FcgiPair NextNameValuePair(std::string_view* text, std::string_view* name,
                           std::string_view* value) {
    if (text->empty()) {
        return FcgiPair::kEnd;
    }
    // Parses on a copy, so a malformed pair leaves *text where it was.
    std::string_view rest = *text;
    size_t name_length = 0;
    size_t value_length = 0;
    if (!ReadLength(&rest, &name_length) || !ReadLength(&rest, &value_length)) {
        return FcgiPair::kMalformed;
    }
    // Compared one at a time, so two huge lengths can't wrap around.
    if (name_length > rest.size() || value_length > rest.size() - name_length) {
        return FcgiPair::kMalformed;
    }
    *name = rest.substr(0, name_length);
    *value = rest.substr(name_length, value_length);
    rest.remove_prefix(name_length + value_length);
    *text = rest;
    return FcgiPair::kPair;
}

void AppendFcgiRecord(std::string* out, uint8_t type, uint16_t request_id,
                      std::string_view content) {
    // Rounds the content up to a multiple of 8: 13 bytes get 3 of padding, and 16 get none because
    // the outer remainder turns 8 into 0.
    size_t padding = (8 - content.size() % 8) % 8;
    AppendHeader(out, type, request_id, content.size(), padding);
    out->append(content);
    out->append(reinterpret_cast<const char*>(kPadding), padding);
}

// Splits data into records: 70001 bytes become one of 65528 and one of 4473, the second with 7
// bytes of padding. Empty data adds nothing, which matters because an empty record would end the
// stream.
void AppendFcgiStream(std::string* out, uint8_t type, uint16_t request_id, std::string_view data) {
    while (!data.empty()) {
        std::string_view piece = data.substr(0, kFcgiStreamPieceBytes);
        AppendFcgiRecord(out, type, request_id, piece);
        data.remove_prefix(piece.size());
    }
}

// The body is the application status in four bytes, the protocol status in one and three reserved
// zeros, 8 in all, so the record needs no padding.
void AppendFcgiEndRequest(std::string* out, uint16_t request_id, uint32_t app_status,
                          uint8_t protocol_status) {
    const char body[8] = {static_cast<char>(app_status >> 24),
                          static_cast<char>((app_status >> 16) & 0xFF),
                          static_cast<char>((app_status >> 8) & 0xFF),
                          static_cast<char>(app_status & 0xFF),
                          static_cast<char>(protocol_status),
                          0,
                          0,
                          0};
    AppendFcgiRecord(out, kFcgiEndRequest, request_id, std::string_view(body, sizeof body));
}

void AppendFcgiUnknownType(std::string* out, uint8_t type) {
    const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    // Request id 0 marks a management record, which belongs to no request.
    AppendFcgiRecord(out, kFcgiUnknownType, 0, std::string_view(body, sizeof body));
}

// Both lengths come before both strings: "A" with "bc" gives 1, 2, A, b, c.
void AppendNameValuePair(std::string* out, std::string_view name, std::string_view value) {
    AppendLength(out, name.size());
    AppendLength(out, value.size());
    out->append(name);
    out->append(value);
}

}  // namespace larkpost

// The FastCGI record layer: record headers, a reader that turns a byte stream
// into whole records, the name-value pairs of PARAMS and GET_VALUES, and the
// encoders for what the gateway sends back. Everything is bounded by the
// format itself (a record holds at most 65535 content bytes). Pure code; one
// reader per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

constexpr uint8_t kFcgiVersion = 1;
constexpr size_t kFcgiHeaderBytes = 8;
constexpr size_t kFcgiMaxContentBytes = 65535;
// STDOUT pieces a multiple of 8, so a full record needs no padding.
constexpr size_t kFcgiStreamPieceBytes = 65528;

enum FcgiRecordType : uint8_t {
    kFcgiBeginRequest = 1,
    kFcgiAbortRequest = 2,
    kFcgiEndRequest = 3,
    kFcgiParams = 4,
    kFcgiStdin = 5,
    kFcgiStdout = 6,
    kFcgiStderr = 7,
    kFcgiData = 8,
    kFcgiGetValues = 9,
    kFcgiGetValuesResult = 10,
    kFcgiUnknownType = 11,
};

constexpr uint16_t kFcgiResponder = 1;  // the one role served here
constexpr uint8_t kFcgiKeepConn = 1;    // BEGIN_REQUEST flag: keep the connection afterwards

enum FcgiProtocolStatus : uint8_t {
    kFcgiRequestComplete = 0,
    kFcgiCantMpxConn = 1,
    kFcgiOverloaded = 2,
    kFcgiUnknownRole = 3,
};

// One whole record. `content` points into the reader's buffer or the input
// it was given, and stays valid until the reader's next call.
struct FcgiRecord {
    uint8_t type = 0;
    uint16_t request_id = 0;
    std::string_view content;
};

class FcgiRecordReader {
  public:
    enum class Status {
        kNeedMore,    // the input is used up before the next record is whole
        kRecord,      // *record holds the next record
        kBadVersion,  // not FastCGI version 1: the stream can't be trusted further
    };

    FcgiRecordReader() = default;
    FcgiRecordReader(const FcgiRecordReader&) = delete;
    FcgiRecordReader& operator=(const FcgiRecordReader&) = delete;

    // Takes bytes from the front of *input until one record is whole, and
    // skips its padding. Call again with the rest of the input for the next.
    // Holds at most one record's content between calls, however the bytes
    // are split.
    Status Next(std::string_view* input, FcgiRecord* record);

    // True when no part of a record is held (the stream ends cleanly here).
    bool AtBoundary() const { return m_header_have == 0 && m_padding_left == 0; }

  private:
    uint8_t m_header[kFcgiHeaderBytes] = {};
    size_t m_header_have = 0;
    size_t m_content_length = 0;
    size_t m_padding_length = 0;
    size_t m_padding_left = 0;  // padding of the record already returned, still to skip
    std::string m_content;
};

enum class FcgiPair {
    kPair,       // *name and *value hold the next pair
    kEnd,        // no bytes left
    kMalformed,  // a length runs past the end, or a length prefix is cut off
};

// Reads one name-value pair from the front of *text. Lengths are one byte
// (below 128) or four bytes with the high bit set; each is checked against
// what is left before anything is read.
FcgiPair NextNameValuePair(std::string_view* text, std::string_view* name, std::string_view* value);

// Encoders: each appends to *out.
void AppendFcgiRecord(std::string* out, uint8_t type, uint16_t request_id,
                      std::string_view content);
// `data` as records of the stream `type`, without the empty closing record.
void AppendFcgiStream(std::string* out, uint8_t type, uint16_t request_id, std::string_view data);
void AppendFcgiEndRequest(std::string* out, uint16_t request_id, uint32_t app_status,
                          uint8_t protocol_status);
void AppendFcgiUnknownType(std::string* out, uint8_t type);
void AppendNameValuePair(std::string* out, std::string_view name, std::string_view value);

}  // namespace larkpost

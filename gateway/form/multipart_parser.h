// A reader of multipart bodies (RFC 2046, as multipart/form-data of RFC 7578
// uses them) fed in pieces of any size, as a request body arrives through
// ReadClient: it hands each part's header fields and then its bytes to a
// sink, keeping only what a delimiter split between two pieces needs.
// Bounded: the boundary's length, the number of parts, the size of each
// part's header block. One body, one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

constexpr size_t kMaxBoundaryLength = 70;            // RFC 2046 5.1.1
constexpr size_t kDefaultMaxFormParts = 512;         // fields and files of one form
constexpr size_t kDefaultMaxPartHeaderBytes = 8192;  // a browser writes a few hundred

struct MultipartLimits {
    size_t maxParts = kDefaultMaxFormParts;
    size_t maxPartHeaderBytes = kDefaultMaxPartHeaderBytes;  // its lines and the empty one
};

enum class MultipartError {
    kNone,
    kBadBoundary,          // not 1 to 70 of RFC 2046's characters, or ending in a blank
    kTooManyParts,         // more than maxParts
    kPartHeaderTooLarge,   // a header block over maxPartHeaderBytes
    kMalformedPartHeader,  // a line that is no "Name: value", a folded one, a control byte
    kBoundaryInsideData,   // a delimiter followed by anything but blanks and a line end, or "--"
    kNoClosingDelimiter,   // the body ended before its closing delimiter
    kStopped,              // the sink refused what it was handed
};

// What the parser says about the failure, in words for a page.
const char* DescribeMultipartError(MultipartError error);

struct PartHeaderField {
    std::string name;   // as sent
    std::string value;  // without the blanks around it; bytes as sent
};

// Receives the parts of one body in order. Returning false stops the parse
// (kStopped); the sink keeps its own reason.
class MultipartSink {
  public:
    virtual ~MultipartSink() = default;
    virtual bool BeginPart(const std::vector<PartHeaderField>& fields) = 0;
    // The part's bytes, in as many calls as the pieces give.
    virtual bool PartData(std::string_view bytes) = 0;
    virtual bool EndPart() = 0;
};

// Whether `boundary` is one RFC 2046 allows.
bool IsValidBoundary(std::string_view boundary);

class MultipartParser {
  public:
    MultipartParser(std::string_view boundary, MultipartSink* sink, MultipartLimits limits = {});
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // Reads the next piece of the body. False once the body is refused;
    // Error() says why, and further pieces are not read.
    bool Feed(std::string_view piece);

    // After the last piece: true when the closing delimiter came (anything
    // after it is the epilogue, not read); else false with
    // kNoClosingDelimiter, or the error that came first.
    bool Finish();

    MultipartError Error() const { return m_error; }

  private:
    enum class State { kPreamble, kAfterDelimiter, kPadding, kHeaders, kData, kEpilogue, kFailed };

    bool Fail(MultipartError error);
    bool Run();  // processes m_pending as far as it can
    bool ReadAfterDelimiter(size_t* at);
    bool ReadPadding(size_t* at);
    bool ReadHeaders(size_t* at);
    bool ParseHeaderBlock(std::string_view block, std::vector<PartHeaderField>* fields);
    bool ReadData(size_t* at, bool deliver);

    std::string m_delimiter;  // CR LF "--" boundary
    MultipartSink* m_sink;
    MultipartLimits m_limits;
    State m_state = State::kPreamble;
    MultipartError m_error = MultipartError::kNone;
    std::string m_pending;  // bytes read but not yet used
    size_t m_parts = 0;
    size_t m_headerScanned = 0;    // bytes of the part's header looked at, from its start
    size_t m_headerLineStart = 0;  // where its current line starts, likewise
};

}  // namespace larkpost

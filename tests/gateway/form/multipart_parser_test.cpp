// The multipart reader: a table of bodies, each fed whole and then in pieces
// of every size (so every delimiter falls across every split), which must
// give the same parts or the same refusal; the limits at their bounds and one
// past; and the memory a hostile body may hold.
#include "gateway/form/multipart_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using larkpost::MultipartError;
using larkpost::MultipartLimits;
using larkpost::MultipartParser;
using larkpost::PartHeaderField;
using namespace std::string_literals;

// Feeds multipart bodies to MultipartParser and records what it hands to its sink. Parse puts a
// parser over a RecordingSink, calls Feed piece by piece until one is refused, then Finish, and
// returns the error with the parts; the tables compare that result for many splits of the same
// body. The sink also checks the order of calls: BeginPart, then PartData as often as needed, then
// EndPart, with no part inside another.
struct Part {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string data;
    bool operator==(const Part&) const = default;
};

// Records what the parser hands over; refuses the part at `stopAt`, if any.
class RecordingSink : public larkpost::MultipartSink {
  public:
    // The part is recorded before the answer is given, so a refused part is in the list too.
    // stopAt counts from 1: with 2 the second part is refused, and 0 refuses none, since the count
    // is at least 1 by then.
    bool BeginPart(const std::vector<PartHeaderField>& fields) override {
        if (open) {
            ADD_FAILURE() << "BeginPart inside a part";
        }
        open = true;
        parts.push_back({});
        for (const PartHeaderField& field : fields) {
            parts.back().fields.emplace_back(field.name, field.value);
        }
        return static_cast<int>(parts.size()) != stopAt;
    }
    // One part's data may come in several calls, cut wherever the feeding cuts it; appending makes
    // the record the same for each split. An empty piece counts as a failure.
    bool PartData(std::string_view bytes) override {
        if (!open || bytes.empty()) {
            ADD_FAILURE() << "data outside a part, or none";
        }
        parts.back().data += bytes;
        return true;
    }
    bool EndPart() override {
        if (!open) {
            ADD_FAILURE() << "EndPart outside a part";
        }
        open = false;
        return true;
    }

    std::vector<Part> parts;
    bool open = false;
    int stopAt = 0;
};

struct Result {
    bool ok;
    MultipartError error;
    std::vector<Part> parts;
};

// Feeds `body` in pieces of `piece` bytes (0: whole).
Result Parse(const std::string& boundary, const std::string& body, size_t piece,
             MultipartLimits limits = {}, int stopAt = 0) {
    RecordingSink sink;
    sink.stopAt = stopAt;
    // The parser works on a pointer to the sink, so the sink is declared first and outlives it.
    MultipartParser parser(boundary, &sink, limits);
    bool ok = true;
    const size_t step = piece == 0 ? std::max<size_t>(body.size(), 1) : piece;
    // substr cuts the last piece to what is left: 10 bytes in pieces of 4 go as 4, 4 and 2. An
    // empty body skips the loop, and Finish alone judges it.
    for (size_t at = 0; ok && at < body.size(); at += step) {
        ok = parser.Feed(std::string_view(body).substr(at, step));
    }
    // Finish is not called after a refused Feed, so the error read below is the one that stopped
    // the feeding.
    ok = ok && parser.Finish();
    // Parts handed over before a refusal are dropped, so refused rows can expect an empty list
    // however far the parser got.
    return {ok, parser.Error(), ok ? sink.parts : std::vector<Part>{}};
}

std::string Disposition(const std::string& name) {
    return "Content-Disposition: form-data; name=\"" + name + "\"";
}

// Near misses of a delimiter: lone CR and LF, dashes after a line end, and --B after LF alone. The
// s suffix is needed for the leading zero byte, which would otherwise make the string empty.
const std::string kBinary = "\0\r\n\r\r\n-\r\n--\r\n--\n--B\r\n-x\xff"s;

struct Case {
    const char* name;
    std::string boundary;
    std::string body;
    MultipartError error;  // kNone: accepted with `parts`
    std::vector<Part> parts;
};

const std::vector<Case>& Cases() {
    // The line end before a delimiter belongs to the delimiter, not to the data. In the row of
    // line ends only, five follow the disposition: the first ends that header line, the second is
    // the empty line, two are the value, the fifth goes with --B--. So --B counts at the body's
    // start or after CR LF, and is plain data after x or LF alone. Once it counts, blanks or tabs
    // and CR LF must follow, or two dashes; else the body is refused, not read as data.
    static const std::vector<Case> cases = {
        {"one field",
         "B",
         "--B\r\n" + Disposition("a") + "\r\n\r\nvalue\r\n--B--\r\n",
         MultipartError::kNone,
         {{{{"Content-Disposition", "form-data; name=\"a\""}}, "value"}}},
        {"fields and a file, binary bytes",
         "----WebKitFormBoundaryx7Q",
         "------WebKitFormBoundaryx7Q\r\n" + Disposition("name") +
             "\r\n\r\nAnn\r\n------WebKitFormBoundaryx7Q\r\n"
             "Content-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
             "Content-Type: image/png\r\n\r\n" +
             kBinary + "\r\n------WebKitFormBoundaryx7Q\r\n" + Disposition("note") +
             "\r\n\r\n\r\n------WebKitFormBoundaryx7Q--\r\n",
         MultipartError::kNone,
         {{{{"Content-Disposition", "form-data; name=\"name\""}}, "Ann"},
          {{{"Content-Disposition", "form-data; name=\"f\"; filename=\"a.png\""},
            {"Content-Type", "image/png"}},
           kBinary},
          {{{"Content-Disposition", "form-data; name=\"note\""}}, ""}}},
        {"a value of line ends only",
         "B",
         "--B\r\n" + Disposition("a") + "\r\n\r\n\r\n\r\n\r\n--B--",
         MultipartError::kNone,
         {{{{"Content-Disposition", "form-data; name=\"a\""}}, "\r\n\r\n"}}},
        {"a part without header fields",
         "B",
         "--B\r\n\r\ndata\r\n--B--",
         MultipartError::kNone,
         {{{}, "data"}}},
        {"blanks around a header value, a tab inside",
         "B",
         "--B\r\nX-A:  one\ttwo \t\r\nx-b:\r\n\r\nd\r\n--B--",
         MultipartError::kNone,
         {{{{"X-A", "one\ttwo"}, {"x-b", ""}}, "d"}}},
        {"preamble and epilogue",
         "B",
         "a preamble line\r\n\r\n--B\r\n\r\nd\r\n--B--\r\nepilogue\r\n--B\r\n\r\nignored",
         MultipartError::kNone,
         {{{}, "d"}}},
        {"transport padding after delimiters",
         "B",
         "--B \t \r\n\r\none\r\n--B\t\r\n\r\ntwo\r\n--B-- \r\n",
         MultipartError::kNone,
         {{{}, "one"}, {{}, "two"}}},
        {"no parts at all", "B", "--B--\r\n", MultipartError::kNone, {}},
        {"the boundary's text inside data, not after a line end",
         "B",
         "--B\r\n\r\nx--B\r\n-- B\r\n--b\r\n\n--B\r\r\n--B--",
         MultipartError::kNone,
         {{{}, "x--B\r\n-- B\r\n--b\r\n\n--B\r"}}},
        {"boundary of 70 with blanks and every other kind",
         std::string(64, 'z') + " '()+_",
         "--" + std::string(64, 'z') + " '()+_\r\n\r\nd\r\n--" + std::string(64, 'z') + " '()+_--",
         MultipartError::kNone,
         {{{}, "d"}}},

        // Delimiters and line ends.
        {"a delimiter followed by a letter",
         "B",
         "--B\r\n\r\nd\r\n--Bx\r\n--B--",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a delimiter followed by one dash",
         "B",
         "--B\r\n\r\nd\r\n--B-x\r\n--B--",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a delimiter ended by LF alone",
         "B",
         "--B\n\r\nd\r\n--B--",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a delimiter ended by CR alone",
         "B",
         "--B\r\r\nd\r\n--B--",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a delimiter that is a longer boundary's start",
         "B",
         "--BB\r\n\r\nd\r\n--B--",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a header line ended by LF alone",
         "B",
         "--B\r\n" + Disposition("a") + "\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"a header line with CR alone",
         "B",
         "--B\r\nX: a\rb\r\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"header lines ended by LF alone throughout",
         "B",
         "--B\nX: a\n\nd\n--B--\n",
         MultipartError::kBoundaryInsideData,
         {}},
        {"a folded header line",
         "B",
         "--B\r\nX: a\r\n b\r\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"a header line without a colon",
         "B",
         "--B\r\nX a\r\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"a header line without a name",
         "B",
         "--B\r\n: a\r\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"a blank in a header name",
         "B",
         "--B\r\nX Y: a\r\n\r\nd\r\n--B--",
         MultipartError::kMalformedPartHeader,
         {}},
        {"a zero byte in a header value",
         "B",
         "--B\r\nX: a\0b\r\n\r\nd\r\n--B--"s,
         MultipartError::kMalformedPartHeader,
         {}},

        // Bodies that end early.
        {"no closing delimiter",
         "B",
         "--B\r\n" + Disposition("a") + "\r\n\r\nvalue\r\n",
         MultipartError::kNoClosingDelimiter,
         {}},
        {"ends after a delimiter",
         "B",
         "--B\r\n\r\nd\r\n--B",
         MultipartError::kNoClosingDelimiter,
         {}},
        {"ends after one dash of the close",
         "B",
         "--B\r\n\r\nd\r\n--B-",
         MultipartError::kNoClosingDelimiter,
         {}},
        {"ends inside a header", "B", "--B\r\nX: a\r\n", MultipartError::kNoClosingDelimiter, {}},
        {"no delimiter at all", "B", "just text\r\n", MultipartError::kNoClosingDelimiter, {}},
        {"an empty body", "B", "", MultipartError::kNoClosingDelimiter, {}},

        // Boundaries RFC 2046 does not allow.
        {"a boundary of 71",
         std::string(71, 'z'),
         "--" + std::string(71, 'z') + "--",
         MultipartError::kBadBoundary,
         {}},
        {"an empty boundary", "", "----", MultipartError::kBadBoundary, {}},
        {"a boundary ending in a blank", "B ", "--B --", MultipartError::kBadBoundary, {}},
        {"a boundary with a quote", "B\"", "--B\"--", MultipartError::kBadBoundary, {}},
    };
    return cases;
}

TEST(MultipartParser, TableOfBodiesWholeAndInPieces) {
    for (const Case& row : Cases()) {
        SCOPED_TRACE(row.name);
        // Piece 0 is the whole body, 1 is byte by byte, and the last size is one more than the
        // body, a piece that is never filled.
        for (size_t piece = 0; piece <= row.body.size() + 1; ++piece) {
            SCOPED_TRACE(piece);
            const Result got = Parse(row.boundary, row.body, piece);
            // The kind of error must be the same for each split too, not just the fact of a
            // refusal.
            EXPECT_EQ(got.error, row.error) << larkpost::DescribeMultipartError(got.error);
            EXPECT_EQ(got.ok, row.error == MultipartError::kNone);
            EXPECT_EQ(got.parts, row.parts);
            // HasFailure also sees the failures the sink adds while parsing.
            if (HasFailure()) {
                return;  // one failing split tells enough
            }
        }
    }
}

std::string Parts(size_t count) {
    std::string body;
    for (size_t i = 0; i < count; ++i) {
        body += "--B\r\n" + Disposition("f" + std::to_string(i)) + "\r\n\r\nv\r\n";
    }
    return body + "--B--\r\n";
}

// One header block of exactly `bytes` bytes, its empty line included.
std::string HeaderBlockOf(size_t bytes) {
    // For 64 this is 3 bytes of start, 57 of h and 4 for two line ends. bytes must be at least 7,
    // or the unsigned subtraction wraps round to a huge length.
    const std::string start = "X: ";
    return start + std::string(bytes - start.size() - 4, 'h') + "\r\n\r\n";
}

TEST(MultipartParser, LimitsAtTheirBoundsAndOnePast) {
    // At most 3 parts and 64 header bytes. The blocks from Parts are 45 bytes here with their
    // empty line, so those rows meet the part count alone.
    const MultipartLimits small{3, 64};
    struct LimitCase {
        const char* name;
        std::string body;
        MultipartError error;
    };
    const LimitCase kLimits[] = {
        {"parts at the bound", Parts(3), MultipartError::kNone},
        {"one part past", Parts(4), MultipartError::kTooManyParts},
        {"header block at the bound", "--B\r\n" + HeaderBlockOf(64) + "d\r\n--B--",
         MultipartError::kNone},
        {"header block one byte past", "--B\r\n" + HeaderBlockOf(65) + "d\r\n--B--",
         MultipartError::kPartHeaderTooLarge},
    };
    for (const LimitCase& row : kLimits) {
        SCOPED_TRACE(row.name);
        // Counting must not depend on the pieces: at 1 the bound is reached byte by byte, at 63
        // the block spans two feeds, at 0 it comes together with the data after it.
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{63}}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(Parse("B", row.body, piece, small).error, row.error);
        }
    }
}

// Hostile bodies are refused early, holding no more than their bounds: ten
// thousand parts stop at the part count, an endless header at its bound, and
// a long part's data is handed on, never kept.
TEST(MultipartParser, HostileBodiesAreRefusedWithinTheirBounds) {
    EXPECT_EQ(Parse("B", Parts(10000), 4096).error, MultipartError::kTooManyParts);
    EXPECT_EQ(Parse("B", Parts(larkpost::kDefaultMaxFormParts), 4096).error, MultipartError::kNone);

    // Keeps counts instead of the bytes, and one object serves both blocks below; the first never
    // gets past its header, so total is still 0 when the second starts.
    struct CountingSink : larkpost::MultipartSink {
        bool BeginPart(const std::vector<PartHeaderField>&) override { return true; }
        bool PartData(std::string_view bytes) override {
            largestPiece = std::max(largestPiece, bytes.size());
            total += bytes.size();
            return true;
        }
        bool EndPart() override { return true; }
        size_t largestPiece = 0;
        size_t total = 0;
    } sink;
    {
        MultipartParser parser("B", &sink);
        ASSERT_TRUE(parser.Feed("--B\r\nX: "));
        const std::string piece(1000, 'h');
        bool ok = true;
        size_t fed = 0;
        // The cap of 1048576 bytes ends the loop for a parser that never refuses, and the check
        // after it then fails.
        while (ok && fed < (1u << 20)) {
            ok = parser.Feed(piece);
            fed += piece.size();
        }
        EXPECT_FALSE(ok);
        // fed includes the refused piece whole, so it may pass the bound by up to one piece.
        EXPECT_LE(fed, larkpost::kDefaultMaxPartHeaderBytes + piece.size());
        EXPECT_EQ(parser.Error(), MultipartError::kPartHeaderTooLarge);
    }
    {
        MultipartParser parser("B", &sink);
        ASSERT_TRUE(parser.Feed("--B\r\n\r\n"));
        // Dashes alone resemble a delimiter's start, yet no B follows them, so all 64 feeds are
        // data.
        const std::string piece(65536, '-');
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(parser.Feed(piece));
        }
        ASSERT_TRUE(parser.Feed("\r\n--B--"));
        EXPECT_TRUE(parser.Finish());
        EXPECT_EQ(sink.total, 64u * 65536);
        // CR LF and --B are 5 bytes, so up to 4 may be held over from one feed and handed on with
        // the next; a larger piece would mean that data was being kept.
        EXPECT_LE(sink.largestPiece, piece.size() + 4);
    }
}

TEST(MultipartParser, ASinkThatRefusesStopsTheBody) {
    // Whole, the refusal has to end a single Feed with three parts still to come; byte by byte, it
    // has to end the loop in Parse.
    for (const size_t piece : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(piece);
        const Result got = Parse("B", Parts(5), piece, {}, 2);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, MultipartError::kStopped);
    }
}

}  // namespace

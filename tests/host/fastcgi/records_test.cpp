// The FastCGI record layer fed hostile byte streams, whole and byte by byte,
// the name-value pairs with lying length prefixes, and the answers read
// back record by record.
#include "host/fastcgi/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/fastcgi/answer.h"
#include "host/response_rules.h"
#include "tests/host/fastcgi/fastcgi_test.h"

namespace larkpost {
namespace {

using fcgi_test::Got;
using fcgi_test::Record;

using Status = FcgiRecordReader::Status;

// Checks the record reader, the name-value pair codec and the answer builders against tables of
// hand-made byte strings. Record and Bytes build the inputs, and ReadInPieces plays the socket by
// handing one reader a stream in slices of a chosen size. The answer tests go the other way: what
// the builders append is parsed by ReadAll and joined by Stdout, so they rest on the reader that
// the first test checks. No state passes from one test to another.
struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<Got> want;
    Status last;    // what the reader says once the records are out
    bool boundary;  // whether it stops between records
};

std::vector<ReaderCase> ReaderCases() {
    // 65535 is the most the two length bytes of a header can say (0xFF 0xFF). One byte more would
    // make Record write a length of 0.
    std::string big(65535, 'b');
    std::string bad_version = Record(kFcgiStdin, 1, "x");
    // The version is the first header byte, so changing it alone leaves a record that is good in
    // every other way.
    bad_version[0] = 2;
    std::string zero_version = Record(kFcgiStdin, 1, "x");
    zero_version[0] = 0;
    // A header takes 8 bytes, which gives the cut-off rows their sizes: 5 bytes end inside the
    // header, 11 leave 3 of the 6 content bytes, and 13 hold all 3 content bytes but 2 of the 8
    // padding bytes. In that last row the record must already come out, though the reader is not
    // yet between records.
    return {
        {"one record",
         Record(kFcgiStdin, 1, "hello"),
         {{kFcgiStdin, 1, "hello"}},
         Status::kNeedMore,
         true},
        {"padding is skipped",
         Record(kFcgiParams, 3, "abc", 5) + Record(kFcgiStdin, 3, "", 255),
         {{kFcgiParams, 3, "abc"}, {kFcgiStdin, 3, ""}},
         Status::kNeedMore,
         true},
        {"largest record and padding",
         Record(kFcgiStdin, 65535, big, 255) + Record(9, 0, ""),
         {{kFcgiStdin, 65535, big}, {9, 0, ""}},
         Status::kNeedMore,
         true},
        {"unknown type passes through",
         Record(200, 7, "?"),
         {{200, 7, "?"}},
         Status::kNeedMore,
         true},
        {"header cut off", Record(kFcgiStdin, 1, "abc").substr(0, 5), {}, Status::kNeedMore, false},
        {"content cut off",
         Record(kFcgiStdin, 1, "abcdef").substr(0, 11),
         {},
         Status::kNeedMore,
         false},
        {"padding cut off",
         Record(kFcgiStdin, 1, "abc", 8).substr(0, 13),
         {{kFcgiStdin, 1, "abc"}},
         Status::kNeedMore,
         false},
        {"version 2", bad_version, {}, Status::kBadVersion, false},
        {"version 0 after a good record",
         Record(kFcgiStdin, 1, "ok") + zero_version,
         {{kFcgiStdin, 1, "ok"}},
         Status::kBadVersion,
         false},
        {"HTTP instead of FastCGI", "GET / HTTP/1.1\r\n\r\n", {}, Status::kBadVersion, false},
    };
}

// Feeds `bytes` in pieces of `step` bytes; collects records until the reader stops.
Status ReadInPieces(const std::string& bytes, size_t step, std::vector<Got>* got, bool* boundary) {
    // One reader serves all the pieces, because a header or content cut by a slice has to be
    // carried over to the next one.
    FcgiRecordReader reader;
    FcgiRecord record;
    // The second condition gives an empty input one pass too, so the reader is asked at least
    // once.
    for (size_t at = 0; at < bytes.size() || at == 0; at += step) {
        std::string_view piece = std::string_view(bytes).substr(at, step);
        // A slice can hold several records, and Next moves the view past what it took, so the loop
        // goes on until the reader wants more bytes.
        for (;;) {
            Status status = reader.Next(&piece, &record);
            if (status == Status::kBadVersion) {
                *boundary = reader.AtBoundary();
                return status;
            }
            if (status == Status::kNeedMore) {
                // The next slice replaces this view, so bytes the reader had left in it would be
                // lost. Asking for more must mean that everything given was taken.
                EXPECT_TRUE(piece.empty());
                break;
            }
            // The same record object is filled again by the next call, so the content is kept as a
            // string of its own.
            got->push_back({record.type, record.request_id, std::string(record.content)});
        }
        if (bytes.empty()) {
            break;
        }
    }
    *boundary = reader.AtBoundary();
    return Status::kNeedMore;
}

TEST(FastCgiRecords, ReaderGivesTheSameRecordsHoweverTheBytesAreSplit) {
    for (const ReaderCase& row : ReaderCases()) {
        // Size plus one gives the whole stream in one piece. Steps of 1 and 3 cut inside headers,
        // 8 is the length of a header, and 4096 cuts the 65535-byte record into many slices.
        for (size_t step : {row.bytes.size() + 1, size_t{1}, size_t{3}, size_t{8}, size_t{4096}}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(step));
            std::vector<Got> got;
            bool boundary = false;
            EXPECT_EQ(ReadInPieces(row.bytes, step, &got, &boundary), row.last);
            // This has to stop the test on a mismatch, as the loop below uses one index for both
            // vectors.
            ASSERT_EQ(got.size(), row.want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].type, row.want[i].type);
                EXPECT_EQ(got[i].id, row.want[i].id);
                EXPECT_EQ(got[i].content, row.want[i].content);
            }
            if (row.last == Status::kNeedMore) {
                EXPECT_EQ(boundary, row.boundary);
            }
        }
    }
}

struct PairCase {
    const char* name;
    std::string text;
    // Pairs read before a malformed one still count: they are listed here even when malformed is
    // true.
    std::vector<std::pair<std::string, std::string>> want;
    bool malformed;
};

// Taking ints lets a list hold values such as 0x80 and 0xFF, which would be a narrowing error for
// a signed char. Zero bytes are kept like the others.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

TEST(FastCgiRecords, NameValuePairsWithHonestAndLyingLengths) {
    std::string long_value(300, 'v');
    // A four-byte length drops its high bit: 0x80, 0, 1, 44 is 256 + 44 = 300, and four 0xFF bytes
    // are 2^31-1. With both lengths that large, a 32-bit sum that includes the 8 prefix bytes
    // would wrap round to 6 and seem to fit the 10 bytes present.
    const PairCase kCases[] = {
        {"short lengths", Bytes({4, 3}) + "NAMEval", {{"NAME", "val"}}, false},
        {"four-byte value length",
         Bytes({1, 0x80, 0, 1, 44}) + "Q" + long_value,
         {{"Q", long_value}},
         false},
        {"empty value and empty name",
         Bytes({1, 0}) + "A" + Bytes({0, 1}) + "B",
         {{"A", ""}, {"", "B"}},
         false},
        {"name length 2^31-1", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}) + "x", {}, true},
        {"both lengths huge: no wrap-around",
         Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + "xy",
         {},
         true},
        {"value one byte past the end", Bytes({1, 3}) + "Nab", {}, true},
        {"four-byte prefix cut off", Bytes({0x80, 0, 0}), {}, true},
        {"second length missing", Bytes({1}), {}, true},
        {"good pair, then a lie",
         Bytes({1, 1}) + "AB" + Bytes({9, 9}) + "short",
         {{"A", "B"}},
         true},
    };
    for (const PairCase& row : kCases) {
        SCOPED_TRACE(row.name);
        std::string_view text = row.text;
        std::string_view name;
        std::string_view value;
        std::vector<std::pair<std::string, std::string>> got;
        FcgiPair result;
        // Each call moves text past one pair. The result that ends the loop is kept, since it
        // tells a clean end from a malformed rest.
        while ((result = NextNameValuePair(&text, &name, &value)) == FcgiPair::kPair) {
            got.emplace_back(name, value);
        }
        EXPECT_EQ(got, row.want);
        EXPECT_EQ(result == FcgiPair::kMalformed, row.malformed);
    }
}

// Lengths below 128 take one byte; from 128 on, four with the high bit set.
// Each length on both sides of the change, as a name and as a value: the
// encoder's prefix exactly, and the reader taking the bytes back.
TEST(FastCgiRecords, LengthsAroundTheOneByteLimitRoundTrip) {
    struct Case {
        size_t length;
        std::string prefix;  // the encoded length
    };
    // 127 is the last length whose single byte has a clear high bit. For 128 the leading 0x80 is
    // only the flag, and the length itself stands in the last byte.
    const Case kCases[] = {
        {126, Bytes({126})},
        {127, Bytes({127})},
        {128, Bytes({0x80, 0, 0, 128})},
        {129, Bytes({0x80, 0, 0, 129})},
    };
    for (const Case& row : kCases) {
        const std::string text(row.length, 't');
        for (bool as_name : {true, false}) {
            SCOPED_TRACE(std::to_string(row.length) + (as_name ? " as the name" : " as the value"));
            std::string encoded;
            AppendNameValuePair(&encoded, as_name ? text : "v", as_name ? "v" : text);
            // Both lengths come first, then the name, then the value. With 128 as the value that
            // is 1 + 4 + 1 + 128 = 134 bytes.
            const std::string want = as_name ? row.prefix + Bytes({1}) + text + "v"
                                             : Bytes({1}) + row.prefix + "v" + text;
            EXPECT_EQ(encoded.size(), want.size());
            EXPECT_EQ(encoded, want);
            // The reader gets the hand-built bytes, not the encoder's, so a mistake made alike on
            // both sides can't cancel out.
            std::string_view view = want;
            std::string_view name;
            std::string_view value;
            ASSERT_EQ(NextNameValuePair(&view, &name, &value), FcgiPair::kPair);
            EXPECT_EQ(name, as_name ? text : "v");
            EXPECT_EQ(value, as_name ? "v" : text);
            // The end right after one pair shows that the first call took exactly its bytes.
            EXPECT_EQ(NextNameValuePair(&view, &name, &value), FcgiPair::kEnd);
        }
    }
}

TEST(FastCgiRecords, EncodedPairsAndStreamsReadBack) {
    std::string text;
    // 70000 is more than one record can carry, but a single pair can: its length is written as
    // 0x80, 0x01, 0x11, 0x70.
    std::string value(70000, 'z');
    AppendNameValuePair(&text, "A", "b");
    AppendNameValuePair(&text, std::string(200, 'N'), value);
    std::string_view view = text;
    std::string_view name, got;
    ASSERT_EQ(NextNameValuePair(&view, &name, &got), FcgiPair::kPair);
    EXPECT_EQ(got, "b");
    ASSERT_EQ(NextNameValuePair(&view, &name, &got), FcgiPair::kPair);
    EXPECT_EQ(name, std::string(200, 'N'));
    EXPECT_EQ(got, value);
    EXPECT_EQ(NextNameValuePair(&view, &name, &got), FcgiPair::kEnd);

    std::string out;
    AppendFcgiStream(&out, kFcgiStdout, 9, value);
    bool clean = false;
    auto records = fcgi_test::ReadAll(out, &clean);
    EXPECT_TRUE(clean);
    // Two records are the fewest that hold 70000 bytes, so the count also shows that this call
    // adds no empty record to end the stream.
    ASSERT_EQ(records.size(), 2u);
    for (const Got& g : records) {
        EXPECT_LE(g.content.size(), kFcgiMaxContentBytes);
    }
    EXPECT_EQ(out.size() % 8, 0u);  // every record padded to a multiple of 8
    EXPECT_EQ(fcgi_test::Stdout(records, 9), value);
}

ExtensionResponse Answer(int status, const char* reason, const std::string& headers,
                         const std::string& body) {
    ExtensionResponse r;
    r.Clear();
    r.status = status;
    r.reason = reason;
    r.header_text = headers;
    r.body.Append(body.data(), body.size());
    return r;
}

TEST(FastCgiAnswer, ModuleAnswerBecomesStatusHeadersBodyAndEndRequest) {
    struct Case {
        const char* name;
        int status;
        std::string headers;
        std::string body;
        std::string want_head;
    };
    // Content-Length is counted from the body, 15 and 12 bytes in the first two rows, and follows
    // the kept header lines. Dropped fields match in either letter case, and the blank line ending
    // the third row's headers must not end the head early.
    const Case kCases[] = {
        {"page without header lines", 200, "", "<html>hi</html>",
         "Status: 200 OK\r\nContent-Length: 15\r\n\r\n"},
        {"redirect", 302, "Location: http://example.org/?a=1&b=2\r\nContent-Type: text/html\r\n",
         "<p>moved</p>",
         "Status: 302 Found\r\nLocation: http://example.org/?a=1&b=2\r\nContent-Type: "
         "text/html\r\nContent-Length: 12\r\n\r\n"},
        {"front-server and framing fields are dropped", 400,
         "Status: 200 OK\r\nX-Accel-Redirect: /internal\r\nx-accel-buffering: no\r\n"
         "Content-Length: 1\r\nConnection: close\r\nX-Kept: yes\r\n\r\n",
         "", "Status: 400 Bad Request\r\nX-Kept: yes\r\nContent-Length: 0\r\n\r\n"},
        {"body over several records", 200, "", std::string(150000, 'q'),
         "Status: 200 OK\r\nContent-Length: 150000\r\n\r\n"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // A precondition of the rows: the builder is tried only with header text that this check
        // accepts.
        ASSERT_TRUE(IsSafeHeaderText(row.headers));
        std::string out;
        // The reason "ignored" must not show up: the expected heads carry the usual phrase for the
        // status number.
        AppendFcgiModuleAnswer(&out, 5, Answer(row.status, "ignored", row.headers, row.body));
        bool clean = false;
        auto records = fcgi_test::ReadAll(out, &clean);
        EXPECT_TRUE(clean);
        // The least there can be is one STDOUT record with the head, the empty one that ends the
        // stream, and END_REQUEST. It also keeps the index size() - 2 below in range.
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(fcgi_test::Stdout(records, 5), row.want_head + row.body);
        const Got& empty = records[records.size() - 2];
        EXPECT_EQ(empty.type, kFcgiStdout);
        EXPECT_EQ(empty.content, "");
        const Got& end = records.back();
        EXPECT_EQ(end.type, kFcgiEndRequest);
        EXPECT_EQ(end.id, 5);
        // Four bytes of application status, one of protocol status (0, request complete) and three
        // reserved. The explicit length is needed because the literal would otherwise stop at its
        // first zero.
        EXPECT_EQ(end.content, std::string("\0\0\0\0\0\0\0\0", 8));
    }
}

TEST(FastCgiAnswer, HostPagesCarryTheirTypeAndRetryAfter) {
    std::string out;
    AppendFcgiHostAnswer(&out, 1, 503);
    std::string text = fcgi_test::Stdout(fcgi_test::ReadAll(out), 1);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Status: 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                         "Retry-After: 2\r\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\r\n\r\n<html><head><title>503"), std::string::npos);
    // The builder appends, and both answers use id 1, so without this Stdout would join the 503
    // page to the 413 one.
    out.clear();
    AppendFcgiHostAnswer(&out, 1, 413);
    text = fcgi_test::Stdout(fcgi_test::ReadAll(out), 1);
    EXPECT_EQ(text.rfind("Status: 413 ", 0), 0u) << text;
    EXPECT_EQ(text.find("Retry-After"), std::string::npos);
}

}  // namespace
}  // namespace larkpost

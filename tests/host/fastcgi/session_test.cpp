// The FastCGI session fed scripted front servers, honest and hostile: whole
// requests, limits, a second request on the same connection, aborts,
// management records and streams out of order.
#include "host/fastcgi/session.h"

#include <gtest/gtest.h>

#include "tests/host/fastcgi/fastcgi_test.h"

namespace larkpost {
namespace {

using fcgi_test::Begin;
using fcgi_test::Got;
using fcgi_test::Pairs;
using fcgi_test::Record;
using fcgi_test::Request;

using Params = std::vector<std::pair<std::string, std::string>>;

// Plays a front server's side of a connection into an FcgiSession without a socket, and checks the
// events Handle returns, the request gathered and the replies left in Output. Feed cuts a byte
// string into records and passes them on in order. A good request gives kBegun and then kReady,
// while a bad one ends in kRefused with a status to answer, or in kProtocolError. A session keeps
// its state between two Feed calls, so a test that feeds one twice first ends the request or
// clears Output.
const Params kGet = {{"REQUEST_METHOD", "GET"},
                     {"QUERY_STRING", "Default"},
                     {"REQUEST_URI", "/larkpost.dll?Default"},
                     {"REMOTE_ADDR", "192.0.2.7"}};

FcgiLimits SmallLimits() {
    FcgiLimits limits;
    limits.max_params_bytes = 1024;
    limits.max_body_bytes = 100;
    // Comes back as "7" in the GET_VALUES reply, for both FCGI_MAX_CONNS and FCGI_MAX_REQS, as a
    // connection carries one request at a time.
    limits.max_connections = 7;
    return limits;
}

// Feeds every record of `bytes`; returns the events other than kNone.
std::vector<FcgiEvent> Feed(FcgiSession* session, const std::string& bytes) {
    // The reader is new on each call, so `bytes` must start at a record boundary. A record cut off
    // at the end is dropped without an event.
    FcgiRecordReader reader;
    std::string_view input = bytes;
    FcgiRecord record;
    std::vector<FcgiEvent> events;
    while (reader.Next(&input, &record) == FcgiRecordReader::Status::kRecord) {
        FcgiEvent event = session->Handle(record);
        if (event != FcgiEvent::kNone) {
            events.push_back(event);
            // kAborted and kReady do not stop the loop: records behind them still reach the
            // session, which the abort and late STDIN tests need.
            if (event == FcgiEvent::kProtocolError || event == FcgiEvent::kRefused) {
                break;  // the front stops reading here
            }
        }
    }
    return events;
}

using E = FcgiEvent;

TEST(FastCgiSession, CompleteRequestsComeOutWhole) {
    FcgiSession session(SmallLimits());
    EXPECT_EQ(Feed(&session, Request(1, kGet, "", true)), (std::vector<E>{E::kBegun, E::kReady}));
    FcgiRequest& r = session.Request();
    EXPECT_EQ(r.id, 1);
    EXPECT_TRUE(r.keep_conn);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "Default");
    EXPECT_EQ(r.path, "/larkpost.dll");
    EXPECT_EQ(r.remote_address, "192.0.2.7");
    EXPECT_EQ(r.path_info, "");
    EXPECT_TRUE(session.Output().empty());

    // The next request on the same connection, its body split over records.
    // The web server in front has read the client's transfer coding: its
    // field is a variable like any other, and the body ends with the stream.
    session.EndRequest();
    Params post = {{"REQUEST_METHOD", "POST"},
                   {"QUERY_STRING", "Send"},
                   {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", "11"},
                   {"SCRIPT_NAME", "/larkpost.dll"},
                   {"PATH_INFO", "/extra"},
                   {"HTTP_TRANSFER_ENCODING", "chunked, gzip"}};
    std::string bytes = Begin(1) + Record(kFcgiParams, 1, Pairs(post).substr(0, 10)) +
                        Record(kFcgiParams, 1, Pairs(post).substr(10)) +
                        Record(kFcgiParams, 1, "") + Record(kFcgiStdin, 1, "a=1&") +
                        Record(kFcgiStdin, 1, "b=2&c=3") + Record(kFcgiStdin, 1, "");
    EXPECT_EQ(Feed(&session, bytes), (std::vector<E>{E::kBegun, E::kReady}));
    EXPECT_EQ(std::string(r.body.data(), r.body.size()), "a=1&b=2&c=3");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.path, "/larkpost.dll");
    EXPECT_EQ(r.path_info, "/extra");
    EXPECT_FALSE(r.keep_conn);
}

struct RefusalCase {
    const char* name;
    std::string bytes;
    std::vector<E> want;
    int status;  // RefusalStatus() after kRefused
};

TEST(FastCgiSession, HostileRequestsAreRefusedOrEndTheConnection) {
    // The extra pairs go behind those of kGet, so a name that kGet already has, such as
    // QUERY_STRING, is sent twice with the new value last.
    auto with = [](Params extra) {
        Params p = kGet;
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };
    // The name claims 2^31-1 bytes and the value 1, with a single byte behind them.
    std::string huge_prefix = Begin(1) +
                              Record(kFcgiParams, 1, std::string("\xFF\xFF\xFF\xFF\x01", 5) + "x") +
                              Record(kFcgiParams, 1, "");
    std::string params_flood = Begin(1);
    // Each pair takes 1 + 4 + 8 + 250 = 263 bytes, so the fourth brings the sum to 1052, past
    // 1024. The stream is never ended, so the refusal has to come while the parameters are still
    // arriving.
    for (int i = 0; i < 5; ++i) {
        params_flood +=
            Record(kFcgiParams, 1, Pairs({{"HTTP_X_" + std::to_string(i), std::string(250, 'v')}}));
    }
    // kRefused is for a request that can still be answered, with 400, 413 or 431. kProtocolError
    // is for broken framing or records out of order, and has no status to check. The overflowing
    // length doesn't fit 64 bits and counts as a bad number (400), not as a large body (413).
    const RefusalCase kCases[] = {
        {"announced body over the limit",
         Request(1, with({{"CONTENT_LENGTH", "101"}})),
         {E::kBegun, E::kRefused},
         413},
        {"streamed body over the limit",
         Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)) + Record(kFcgiParams, 1, "") +
             Record(kFcgiStdin, 1, std::string(60, 'a')) +
             Record(kFcgiStdin, 1, std::string(60, 'a')),
         {E::kBegun, E::kRefused},
         413},
        {"body shorter than announced",
         Request(1, with({{"CONTENT_LENGTH", "5"}}), "abc"),
         {E::kBegun, E::kRefused},
         400},
        {"body longer than announced",
         Request(1, with({{"CONTENT_LENGTH", "2"}}), "abc"),
         {E::kBegun, E::kRefused},
         400},
        {"length not a number",
         Request(1, with({{"CONTENT_LENGTH", "12x"}})),
         {E::kBegun, E::kRefused},
         400},
        {"two different lengths",
         Request(1, with({{"CONTENT_LENGTH", "5"}, {"CONTENT_LENGTH", "3"}}), "abc"),
         {E::kBegun, E::kRefused},
         400},
        {"a list of lengths",
         Request(1, with({{"CONTENT_LENGTH", "3, 3"}}), "abc"),
         {E::kBegun, E::kRefused},
         400},
        // The records frame the body; a front server may repeat a parameter.
        {"the same length twice",
         Request(1, with({{"CONTENT_LENGTH", "3"}, {"CONTENT_LENGTH", "3"}}), "abc"),
         {E::kBegun, E::kReady},
         0},
        {"an empty length beside a number",
         Request(1, with({{"CONTENT_LENGTH", ""}, {"CONTENT_LENGTH", "3"}}), "abc"),
         {E::kBegun, E::kReady},
         0},
        {"length overflows",
         Request(1, with({{"CONTENT_LENGTH", "99999999999999999999999"}})),
         {E::kBegun, E::kRefused},
         400},
        {"params over the limit", params_flood, {E::kBegun, E::kRefused}, 431},
        {"no method", Request(1, {{"QUERY_STRING", "Default"}}), {E::kBegun, E::kRefused}, 400},
        {"zero byte in the query",
         Request(1, with({{"QUERY_STRING", std::string("Send\0x", 6)}})),
         {E::kBegun, E::kRefused},
         400},
        {"param length prefix past the end", huge_prefix, {E::kBegun, E::kProtocolError}, 0},
        {"begin body of 7 bytes",
         Record(kFcgiBeginRequest, 1, std::string(7, '\0')),
         {E::kProtocolError},
         0},
        {"stdin before the params end",
         Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)) + Record(kFcgiStdin, 1, "x"),
         {E::kBegun, E::kProtocolError},
         0},
        {"params after the body began",
         Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)) + Record(kFcgiParams, 1, "") +
             Record(kFcgiStdin, 1, "x") + Record(kFcgiParams, 1, "y"),
         {E::kBegun, E::kProtocolError},
         0},
        {"stdin after the request was whole",
         Request(1, kGet) + Record(kFcgiStdin, 1, "more"),
         {E::kBegun, E::kReady, E::kProtocolError},
         0},
        {"same id begun twice", Begin(1) + Begin(1), {E::kBegun, E::kProtocolError}, 0},
        {"data stream for a responder",
         Begin(1) + Record(kFcgiData, 1, "x"),
         {E::kBegun, E::kProtocolError},
         0},
        {"stdout sent to the gateway", Record(kFcgiStdout, 1, "x"), {E::kProtocolError}, 0},
        {"unknown record type on a request is ignored",
         Begin(1) + Record(99, 1, "?") + Record(kFcgiParams, 1, Pairs(kGet)) +
             Record(kFcgiParams, 1, "") + Record(kFcgiStdin, 1, ""),
         {E::kBegun, E::kReady},
         0},
        {"records of no active request are ignored",
         Record(kFcgiParams, 4, "x") + Record(kFcgiStdin, 4, "y") +
             Record(kFcgiAbortRequest, 4, ""),
         {},
         0},
    };
    for (const RefusalCase& row : kCases) {
        SCOPED_TRACE(row.name);
        // A session for each row, so that one ending in an error leaves nothing behind for the
        // next.
        FcgiSession session(SmallLimits());
        EXPECT_EQ(Feed(&session, row.bytes), row.want);
        if (row.status != 0) {
            EXPECT_EQ(session.RefusalStatus(), row.status);
        }
    }
}

// A PARAMS stream of exactly `bytes` bytes: the GET's pairs and one padding pair.
std::string ParamsOfSize(size_t bytes) {
    const std::string base = Pairs(kGet);
    // The GET's pairs take 96 bytes and the padding pair 12 more, so 108 is the smallest size.
    // Each step adds one byte until pad reaches 128, where the value's length grows from one byte
    // to four and the size jumps from 235 to 239. For 1024 the loop ends at pad 913.
    for (size_t pad = 0;; ++pad) {
        std::string stream = base + Pairs({{"HTTP_X_PAD", std::string(pad, 'p')}});
        // Testing for equality here would loop without end on a size that is stepped over, such as
        // 237. This way the loop stops and the check below reports it.
        if (stream.size() >= bytes) {
            EXPECT_EQ(stream.size(), bytes) << "no padding gives exactly this size";
            return stream;
        }
    }
}

// The PARAMS stream in two records, cut in the middle.
std::string ParamsRequest(size_t bytes) {
    const std::string stream = ParamsOfSize(bytes);
    // For 1025 the records hold 512 and 513 bytes. Neither is over the limit alone, so only a
    // count across records can refuse the request.
    return Begin(1) + Record(kFcgiParams, 1, stream.substr(0, bytes / 2)) +
           Record(kFcgiParams, 1, stream.substr(bytes / 2)) + Record(kFcgiParams, 1, "") +
           Record(kFcgiStdin, 1, "");
}

// No CONTENT_LENGTH is sent, so the limit can be applied only to the bytes as they are counted in.
std::string StreamedBody(size_t first, size_t second) {
    return Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)) + Record(kFcgiParams, 1, "") +
           Record(kFcgiStdin, 1, std::string(first, 'a')) +
           Record(kFcgiStdin, 1, std::string(second, 'b')) + Record(kFcgiStdin, 1, "");
}

// Each limit (SmallLimits: 1024 bytes of params, a body of 100) at its bound
// and one byte past it.
TEST(FastCgiSession, LimitsTakeTheirBoundAndRefuseOneBytePast) {
    Params announced = kGet;
    announced.push_back({"CONTENT_LENGTH", "100"});
    Params over = kGet;
    // The request built from this has an empty body, so it is also shorter than announced. The
    // expected 413, not 400, shows that the limit is checked before the shortfall.
    over.push_back({"CONTENT_LENGTH", "101"});
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<E> want;
        int status;         // RefusalStatus(), 0 when taken
        size_t body_bytes;  // the body of a request taken
    };
    const Case kCases[] = {
        {"CONTENT_LENGTH at the body limit",
         Request(1, announced, std::string(100, 'a')),
         {E::kBegun, E::kReady},
         0,
         100},
        {"CONTENT_LENGTH one past", Request(1, over), {E::kBegun, E::kRefused}, 413, 0},
        {"streamed body reaching the limit", StreamedBody(60, 40), {E::kBegun, E::kReady}, 0, 100},
        {"streamed body one past", StreamedBody(60, 41), {E::kBegun, E::kRefused}, 413, 0},
        {"params at the limit", ParamsRequest(1024), {E::kBegun, E::kReady}, 0, 0},
        {"params one past", ParamsRequest(1025), {E::kBegun, E::kRefused}, 431, 0},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FcgiSession session(SmallLimits());
        EXPECT_EQ(Feed(&session, row.bytes), row.want);
        // Here 0 is compared too: a request that was taken must leave no refusal status.
        EXPECT_EQ(session.RefusalStatus(), row.status);
        if (row.status == 0) {
            EXPECT_EQ(session.Request().body.size(), row.body_bytes);
        }
    }
}

TEST(FastCgiSession, SecondRequestOnTheConnectionIsRefusedNotMultiplexed) {
    FcgiSession session(SmallLimits());
    // Request 2 is refused while the first still arrives, and 3 once it is whole. The records of 2
    // mixed in between must neither join the first request's parameters nor its body.
    std::string bytes = Begin(1) + Begin(2) + Record(kFcgiParams, 2, Pairs(kGet)) +
                        Record(kFcgiParams, 1, Pairs(kGet)) + Record(kFcgiParams, 1, "") +
                        Record(kFcgiStdin, 2, "ignored") + Record(kFcgiStdin, 1, "") +
                        Begin(3);  // while the first is with the module
    // Turning away another request gives no event. It shows only as a reply in Output, so the
    // caller has to send that even when Handle returns kNone.
    EXPECT_EQ(Feed(&session, bytes), (std::vector<E>{E::kBegun, E::kReady}));
    EXPECT_EQ(session.Request().id, 1);
    EXPECT_EQ(session.Request().body.size(), 0u);
    auto replies = fcgi_test::ReadAll(session.Output());
    ASSERT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies[i].type, kFcgiEndRequest);
        EXPECT_EQ(replies[i].id, i == 0 ? 2 : 3);
        // Byte 4 of an END_REQUEST body is the protocol status, behind the four bytes of
        // application status.
        EXPECT_EQ(replies[i].content[4], kFcgiCantMpxConn);
    }
}

TEST(FastCgiSession, OtherRolesAreRefused) {
    FcgiSession session(SmallLimits());
    EXPECT_TRUE(Feed(&session, Begin(1, 2 /* authorizer */)).empty());
    // The refused BEGIN leaves no request behind, so the connection is not taken up by it.
    EXPECT_FALSE(session.Active());
    auto replies = fcgi_test::ReadAll(session.Output());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].content[4], kFcgiUnknownRole);
}

TEST(FastCgiSession, AbortEndsARequestStillArrivingAndIsReportedForOneThatRuns) {
    FcgiSession session(SmallLimits());
    // The parameters are not ended here, so the request is still the session's own when the abort
    // arrives, and the session writes END_REQUEST itself.
    std::string partial = Begin(1) + Record(kFcgiParams, 1, Pairs(kGet));
    EXPECT_EQ(Feed(&session, partial + Record(kFcgiAbortRequest, 1, "")),
              (std::vector<E>{E::kBegun, E::kAborted}));
    EXPECT_FALSE(session.Active());
    auto replies = fcgi_test::ReadAll(session.Output());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, kFcgiEndRequest);
    EXPECT_EQ(replies[0].content[4], kFcgiRequestComplete);
    // Replies stay in Output until the caller removes them. Left there, this one would fail the
    // check for an empty Output at the end.
    session.Output().clear();

    // Once whole, the request is the front's: the session only reports the abort.
    EXPECT_EQ(Feed(&session, Request(1, kGet) + Record(kFcgiAbortRequest, 1, "")),
              (std::vector<E>{E::kBegun, E::kReady, E::kAborted}));
    // The request stays active with its fields intact, because the module may still be reading
    // them. No END_REQUEST is written yet either: it follows when the front finishes the request.
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(session.Request().method, "GET");
    EXPECT_TRUE(session.Output().empty());
}

TEST(FastCgiSession, ManagementRecordsGetTheirReplies) {
    FcgiSession session(SmallLimits());
    // A name asked twice is answered once, and an unknown name is left out of the reply without an
    // error.
    std::string ask = Pairs({{"FCGI_MPXS_CONNS", ""},
                             {"FCGI_MAX_CONNS", ""},
                             {"FCGI_NO_SUCH", ""},
                             {"FCGI_MPXS_CONNS", ""},
                             {"FCGI_MAX_REQS", ""}});
    // Type 42 comes on id 0, the management id, so it gets an UNKNOWN_TYPE reply whose first byte
    // is the type. On a request's own id an unknown type is just ignored.
    EXPECT_TRUE(Feed(&session, Record(kFcgiGetValues, 0, ask) + Record(42, 0, "")).empty());
    auto replies = fcgi_test::ReadAll(session.Output());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type, kFcgiGetValuesResult);
    EXPECT_EQ(replies[0].content,
              Pairs({{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_CONNS", "7"}, {"FCGI_MAX_REQS", "7"}}));
    EXPECT_EQ(replies[1].type, kFcgiUnknownType);
    EXPECT_EQ(replies[1].content[0], 42);

    FcgiSession other(SmallLimits());
    // The prefix claims a name of 15 bytes and a value of 127, but only the 14 letters follow. The
    // two bytes are a literal of their own because the F after \x7F would otherwise be read as
    // another hex digit.
    std::string lying = std::string("\x0F\x7F", 2) + "FCGI_MAX_CONNS";
    EXPECT_EQ(Feed(&other, Record(kFcgiGetValues, 0, lying)), (std::vector<E>{E::kProtocolError}));
}

}  // namespace
}  // namespace larkpost

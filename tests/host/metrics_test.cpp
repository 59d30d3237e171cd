// What the host makes of Send reports and its own counts: the audit line
// (no addresses, hostile text kept on one line) and the metrics text, with
// the histogram's bucket edges and the fronts that are served.
#include "host/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "host/audit_log.h"

namespace larkpost {
namespace {

// Formats a record at one fixed time, in microseconds, so each line's start is known:
// 1700000000123456 becomes 2023-11-14T22:13:20.123Z, with the last 456 microseconds dropped. The
// string is built from the returned size, so it holds just what the formatter says it wrote, line
// end included.
std::string AuditLine(const SendRecord& record) {
    char line[4096];
    const size_t size = FormatAuditLine(record, 1700000000123456, line, sizeof line);
    return std::string(line, size);
}

// Matches a whole line, not a part of one: with the newline on both sides, a wanted value of 2 is
// not found in a line that ends in 20. The text's very first line can't match, as no newline comes
// before it.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

// Each record gives outcome, page, error, recipients, the SMTP time in microseconds, client and
// server, in that order. Page 0 and an empty server are written as a dash, while error 0 leaves
// its field out. 1234567 microseconds are written as 1234.567ms. In the forged name the spaces are
// escaped as well as CR and LF, because a space is what parts one field from the next.
TEST(AuditLine, Fields) {
    struct Case {
        const char* name;
        SendRecord record;
        const char* want;
    };
    const std::string longName(300, 'm');
    const Case kCases[] = {
        {"delivered",
         {HSE_LARKPOST_SEND_DELIVERED, 0, 0, 3, 1234567, "192.0.2.1", "mx.example"},
         "send client=192.0.2.1 outcome=delivered page=- recipients=3 server=mx.example "
         "smtp=1234.567ms\n"},
        {"refused before any connection",
         {HSE_LARKPOST_SEND_REFUSED, 124, 0, 1, 0, "2001:db8::1", "mx.example"},
         "send client=2001:db8::1 outcome=refused page=124 recipients=1 server=mx.example "
         "smtp=0.000ms\n"},
        {"failed, with the error shown",
         {HSE_LARKPOST_SEND_FAILED, 111, 10061, 2, 80, "-", "127.0.0.9"},
         "send client=- outcome=failed page=111 error=10061 recipients=2 server=127.0.0.9 "
         "smtp=0.080ms\n"},
        {"a bot's post, answered as delivered and not sent",
         {HSE_LARKPOST_SEND_HONEYPOT, 0, 0, 1, 0, "192.0.2.9", "mx.example"},
         "send client=192.0.2.9 outcome=honeypot page=- recipients=1 server=mx.example "
         "smtp=0.000ms\n"},
        {"no server yet",
         {HSE_LARKPOST_SEND_REFUSED, 112, 0, 0, 0, "192.0.2.1", ""},
         "send client=192.0.2.1 outcome=refused page=112 recipients=0 server=- smtp=0.000ms\n"},
        {"a server name that would forge a line",
         {HSE_LARKPOST_SEND_REFUSED, 120, 0, 1, 0, "192.0.2.1", "a\r\n2023 send client=x"},
         "send client=192.0.2.1 outcome=refused page=120 recipients=1 "
         "server=a\\x0d\\x0a2023\\x20send\\x20client=x smtp=0.000ms\n"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AuditLine(row.record), std::string("2023-11-14T22:13:20.123Z ") + row.want);
    }
    // Client and server are both 300 characters long, so both have to be shortened, and the fields
    // between and after them must still be there.
    SendRecord huge{HSE_LARKPOST_SEND_ERROR, 500, 0, 0, 0, longName, longName};
    const std::string line = AuditLine(huge);
    // The first newline is also the last character, so the record makes one line and its end was
    // not lost to the long names.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" outcome=error page=500 "), std::string::npos);
    EXPECT_NE(line.find(std::string(256, 'm') + "... "), std::string::npos);  // cut at 256
}

// Buckets are cumulative: each counts the exchanges that took its bound or less, so a time equal
// to the bound belongs to it. The times come in pairs, one on an edge and one a microsecond past
// it, for the 1 ms and the 60 s bound.
TEST(Metrics, SmtpHistogramBucketEdges) {
    HostMetrics metrics;
    for (int64_t us : {int64_t{1000}, int64_t{1001}, int64_t{60000000}, int64_t{60000001}}) {
        metrics.CountSend({HSE_LARKPOST_SEND_DELIVERED, 0, 0, 1, us, "c", "s"});
    }
    // A failed send still talked to the server, so its 500 microseconds go into the histogram
    // beside the four delivered ones.
    metrics.CountSend({HSE_LARKPOST_SEND_FAILED, 108, 22, 1, 500, "c", "s"});
    metrics.CountSend({HSE_LARKPOST_SEND_REFUSED, 124, 0, 1, 0, "c", "s"});  // no exchange
    metrics.CountSend({HSE_LARKPOST_SEND_HONEYPOT, 0, 0, 1, 0, "c", "s"});   // nor here
    const std::string text = metrics.Render(HostGauges{});
    const std::string bucket = "larkpost_smtp_exchange_duration_seconds_bucket";
    EXPECT_TRUE(Has(text, bucket + "{le=\"0.001\"} 2")) << text;  // 0.5 ms, and 1 ms exactly
    EXPECT_TRUE(Has(text, bucket + "{le=\"0.0025\"} 3"));         // 1.001 ms
    EXPECT_TRUE(Has(text, bucket + "{le=\"30\"} 3"));
    EXPECT_TRUE(Has(text, bucket + "{le=\"60\"} 4"));  // a minute exactly
    // The exchange of 60000001 microseconds is past the 60 s bound and shows up only here, which
    // takes the count from 4 to 5.
    EXPECT_TRUE(Has(text, bucket + "{le=\"+Inf\"} 5"));
    EXPECT_TRUE(Has(text, "larkpost_smtp_exchange_duration_seconds_count 5"));
    // 1000 + 1001 + 60000000 + 60000001 + 500 microseconds are 120002502, written in seconds with
    // all six decimals.
    EXPECT_TRUE(Has(text, "larkpost_smtp_exchange_duration_seconds_sum 120.002502"));
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"delivered\"} 4"));
    // Refused and failed sends carry their page as a label; delivered and honeypot ones have none.
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"failed\",page=\"108\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"refused\",page=\"124\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"honeypot\"} 1"));
}

// Request counts are kept by front and status, for statuses 100 to 599. Counts made through the
// Count methods and gauges handed to Render end up in the same text, so both are filled in before
// the one Render call.
TEST(Metrics, RequestsGaugesAndServedFronts) {
    HostMetrics metrics;
    metrics.CountRequest(FrontKind::kHttp, 302);
    metrics.CountRequest(FrontKind::kHttp, 302);
    metrics.CountRequest(FrontKind::kFastCgi, 429);
    metrics.CountRequest(FrontKind::kHttp, 100);  // the range's edges count
    metrics.CountRequest(FrontKind::kHttp, 599);
    metrics.CountRequest(FrontKind::kHttp, 99);  // and beyond them nothing
    metrics.CountRequest(FrontKind::kHttp, 600);
    metrics.CountRequest(FrontKind::kHttp, 0);  // the library answered itself
    metrics.CountQueueFull(FrontKind::kHttp);
    // Page 1000 gets no label of its own and is counted under "other", unlike 124 in the test
    // above.
    metrics.CountSend({HSE_LARKPOST_SEND_REFUSED, 1000, 0, 0, 0, "c", "s"});
    HostGauges gauges;
    // The first entry is the HTTP front: served, 3 workers busy, 2 requests queued, 7 connections
    // open. The other front is left as it was made, so it counts as not served.
    gauges.fronts[0] = {true, 3, 2, 7};
    gauges.resident_bytes = 4096;
    gauges.virtual_bytes = 8192;
    const std::string text = metrics.Render(gauges);
    EXPECT_TRUE(Has(text, "larkpost_requests_total{front=\"http\",status=\"302\"} 2")) << text;
    EXPECT_TRUE(Has(text, "larkpost_requests_total{front=\"fastcgi\",status=\"429\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_requests_total{front=\"http\",status=\"100\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_requests_total{front=\"http\",status=\"599\"} 1"));
    EXPECT_EQ(text.find("status=\"99\""), std::string::npos);
    EXPECT_EQ(text.find("status=\"600\""), std::string::npos);
    EXPECT_EQ(text.find("status=\"0\""), std::string::npos);
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"refused\",page=\"other\"} 1"));
    // No send was delivered here, yet the line is present with 0.
    EXPECT_TRUE(Has(text, "larkpost_sends_total{outcome=\"delivered\"} 0"));
    EXPECT_TRUE(Has(text, "larkpost_workers_busy{front=\"http\"} 3"));
    EXPECT_TRUE(Has(text, "larkpost_queue_length{front=\"http\"} 2"));
    EXPECT_TRUE(Has(text, "larkpost_queue_full_total{front=\"http\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_connections_open{front=\"http\"} 7"));
    // A front that is not served gets no gauge lines, though its request counter above is still
    // written.
    EXPECT_EQ(text.find("larkpost_workers_busy{front=\"fastcgi\"}"), std::string::npos);
    EXPECT_TRUE(Has(text, "process_resident_memory_bytes 4096"));
    EXPECT_TRUE(Has(text, "process_virtual_memory_bytes 8192"));
    // These are the test process's own numbers, which change from run to run, so only their
    // relation is checked: resident memory is above zero and no larger than the virtual size.
    uint64_t resident = 0;
    uint64_t virtual_bytes = 0;
    EXPECT_TRUE(ReadProcessMemory(&resident, &virtual_bytes));
    EXPECT_GT(resident, 0u);
    EXPECT_GE(virtual_bytes, resident);
}

// The spool's lines show only when the module has a spool: messages by
// state, the oldest one's age in seconds with its milliseconds, attempts
// by outcome; and the webhooks queued with their attempts by outcome.
TEST(Metrics, SpoolLinesOnlyWithASpool) {
    HostMetrics metrics;
    EXPECT_EQ(metrics.Render(HostGauges{}).find("larkpost_spool_"), std::string::npos);
    EXPECT_EQ(metrics.Render(HostGauges{}).find("larkpost_submissions_"), std::string::npos);
    HostGauges gauges;
    // The nonzero values all differ, so a value written on another one's line would be noticed. In
    // order: present, queued, failed, oldest age in milliseconds, attempts delivered, deferred and
    // failed, submissions stored. After four values not checked here come the webhooks queued and
    // their attempts by outcome.
    gauges.spool = {true, 3, 2, 61005, 7, 5, 1, 42, 0, 0, 0, 0, 4, {11, 12, 13, 14}};
    const std::string text = metrics.Render(gauges);
    EXPECT_TRUE(Has(text, "larkpost_spool_messages{state=\"queued\"} 3")) << text;
    EXPECT_TRUE(Has(text, "larkpost_spool_messages{state=\"failed\"} 2"));
    EXPECT_TRUE(Has(text, "larkpost_spool_oldest_message_age_seconds 61.005"));
    EXPECT_TRUE(Has(text, "larkpost_spool_delivery_attempts_total{outcome=\"delivered\"} 7"));
    EXPECT_TRUE(Has(text, "larkpost_spool_delivery_attempts_total{outcome=\"deferred\"} 5"));
    EXPECT_TRUE(Has(text, "larkpost_spool_delivery_attempts_total{outcome=\"failed\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_submissions_stored 42"));
    EXPECT_TRUE(Has(text, "larkpost_webhooks_queued 4"));
    EXPECT_TRUE(Has(text, "larkpost_webhook_attempts_total{outcome=\"delivered\"} 11"));
    EXPECT_TRUE(Has(text, "larkpost_webhook_attempts_total{outcome=\"retried\"} 12"));
    EXPECT_TRUE(Has(text, "larkpost_webhook_attempts_total{outcome=\"failed\"} 13"));
    EXPECT_TRUE(Has(text, "larkpost_webhook_attempts_total{outcome=\"disabled\"} 14"));
    EXPECT_EQ(metrics.Render(HostGauges{}).find("larkpost_webhook"), std::string::npos);
    // An empty spool is still a spool: the age line stays, at 0.000, instead of vanishing.
    gauges.spool = {true, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(Has(metrics.Render(gauges), "larkpost_spool_oldest_message_age_seconds 0.000"));
}

// The form label holds only names of a form's shape, at most 64 of them: a
// module that reported anything else could not grow the series.
TEST(Metrics, FormSendsAreBoundedByName) {
    HostMetrics metrics;
    SendRecord record{HSE_LARKPOST_SEND_DELIVERED, 0, 0, 1, 0, "c", "s"};
    record.form = "contact";
    metrics.CountSend(record);
    metrics.CountSend(record);
    // The record is reused, so every send from here on is a refused one.
    record.outcome = HSE_LARKPOST_SEND_REFUSED;
    record.page = 129;
    metrics.CountSend(record);
    record.form = "a\"b";  // not a form's shape
    metrics.CountSend(record);
    // With contact already holding one of the 64 places, f0 to f62 take the other 63, and f63 to
    // f69 go to "other".
    for (int i = 0; i < 70; ++i) {  // 63 more fit beside contact
        const std::string name = "f" + std::to_string(i);
        record.form = name;
        metrics.CountSend(record);
    }
    // An empty name is not a bad name: it is left out of the form series altogether, so "other"
    // stays at 8.
    record.form = "";
    metrics.CountSend(record);  // no form: not in the form series
    const std::string text = metrics.Render(HostGauges{});
    EXPECT_TRUE(Has(text, "larkpost_form_sends_total{form=\"contact\",outcome=\"delivered\"} 2"))
        << text;
    EXPECT_TRUE(Has(text, "larkpost_form_sends_total{form=\"contact\",outcome=\"refused\"} 1"));
    EXPECT_TRUE(Has(text, "larkpost_form_sends_total{form=\"f62\",outcome=\"refused\"} 1"));
    EXPECT_FALSE(Has(text, "larkpost_form_sends_total{form=\"f63\",outcome=\"refused\"} 1"));
    // The bad name and f63 to f69 together.
    EXPECT_TRUE(Has(text, "larkpost_form_sends_total{form=\"other\",outcome=\"refused\"} 8"))
        << text;
    // Counts the series by their line starts. Each search begins one past the last match, so no
    // line is counted twice.
    size_t series = 0;
    for (size_t at = text.find("\nlarkpost_form_sends_total{"); at != std::string::npos;
         at = text.find("\nlarkpost_form_sends_total{", at + 1)) {
        ++series;
    }
    // Two outcomes for contact, one for each of the 63 names, one for "other": 66 lines. Outcomes
    // a form never had add no line.
    EXPECT_EQ(series, 2u + 63u + 1u);
}

}  // namespace
}  // namespace larkpost

// What a SendForm answer is made of: whether an Accept header asks for JSON,
// JSON strings that stay valid whatever bytes they carry, and the status of
// each page as JSON.
#include "gateway/form_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/resource_ids.h"

namespace {

using namespace std::string_literals;

TEST(FormAnswer, AcceptNamingJson) {
    const struct {
        const char* accept;
        bool json;
    } kCases[] = {
        {"application/json", true},
        {"APPLICATION/JSON", true},
        {"text/html, application/json;q=0.9", true},
        {" application/json ; charset=utf-8", true},
        {"application/json;q=0.001", true},
        {"application/json;q=0", false},
        {"application/json; q=0.000", false},
        {"*/*", false},
        {"application/*", false},
        {"application/jsonp", false},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
        {"", false},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.accept);
        EXPECT_EQ(larkpost::AcceptsJson(row.accept), row.json);
    }
}

TEST(FormAnswer, JsonStringsStayValid) {
    const struct {
        const char* name;
        // A std::string and not a char pointer, because one row starts with a zero byte; its s
        // suffix keeps all four bytes.
        std::string text;
        std::string json;
    } kCases[] = {
        {"plain", "abc", "\"abc\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line ends and tab", "a\r\nb\tc", "\"a\\r\\nb\\tc\""},
        {"other control bytes and DEL", "\0\x01\x1f\x7f"s, "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"UTF-8 kept, line separator included", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8D\xB5",
         "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8D\xB5\""},
        {"bytes that are no UTF-8",
         "a\xFF"
         "b\xC3",
         "\"a\\ufffdb\\ufffd\""},
        {"a surrogate's bytes", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"markup as it is", "</script><b>", "\"</script><b>\""},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, since AppendJsonString adds to what the string already holds.
        std::string out;
        larkpost::AppendJsonString(&out, row.text);
        EXPECT_EQ(out, row.json);
    }
}

// The pages are listed by hand, so a new page is checked here only once it has a row.
TEST(FormAnswer, StatusOfEachPage) {
    const struct {
        UINT page;
        DWORD status;
    } kCases[] = {
        {IDR_HTML_NO_OKPAGE, 400},
        {IDR_HTML_NO_RECIPIENTS, 400},
        {IDR_HTML_NO_SERVER, 400},
        {IDR_HTML_NO_FROM, 400},
        {IDR_HTML_FIELD_REFUSED, 400},
        {IDR_HTML_FORM_UNREADABLE, 400},
        {IDR_HTML_SERVER_REFUSED, 403},
        {IDR_HTML_RECIPIENT_REFUSED, 403},
        {IDR_HTML_TOO_MANY_RECIPIENTS, 403},
        {IDR_HTML_ORIGIN_REFUSED, 403},
        {IDR_HTML_TOO_MANY_ATTACHMENTS, 403},
        {IDR_HTML_ATTACHMENTS_TOO_LARGE, 403},
        {IDR_HTML_RATE_EXCEEDED, 429},
        {IDR_HTML_SEND_FAILED, 502},
        {IDR_HTML_CONNECT_FAILED, 502},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.page);
        EXPECT_EQ(larkpost::JsonStatusOf(row.page), row.status);
    }
}

}  // namespace

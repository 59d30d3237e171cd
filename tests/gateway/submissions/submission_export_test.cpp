// The export of stored submissions: every CSV cell quoted, a cell a
// spreadsheet could run made text by one "'", the columns in the order the
// fields first appear, the byte-order mark and CR LF; JSON Lines with the
// values as they are; and the times and base64 they are written with.
#include "gateway/submissions/submission_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/submissions/base64.h"
#include "gateway/submissions/submission_time.h"

namespace larkpost {
namespace {

// Checks the two export formats against exact output, along with the time and base64 helpers they
// use. CSV is compared byte for byte, because its quoting and the leading apostrophe are the
// point, while JSON Lines is split and parsed again, so that values are compared after unescaping.
// Row builds the submissions for both export tests, and each test changes only the parts it is
// about.
TEST(CsvCells, HostileCellsAreQuotedAndFormulasMadeText) {
    struct Case {
        const char* name;
        std::string value;
        std::string cell;
    };
    // A leading =, +, -, @, tab, CR or apostrophe gets an apostrophe in front, and so does = or @
    // after blanks. Blanks alone, a leading line feed, a leading quote and an = further in get
    // none. The quotes are doubled and wrapped around the result afterwards, so the added
    // apostrophe stands inside them. Bytes that are no UTF-8 pass through unchanged. The 8-bit
    // literals are split before "e" because a hex escape would take that letter as another digit.
    const Case kCases[] = {
        {"plain", "Ann", "\"Ann\""},
        {"empty", "", "\"\""},
        {"equals", "=1+1", "\"'=1+1\""},
        {"plus", "+1", "\"'+1\""},
        {"minus", "-1", "\"'-1\""},
        {"at", "@SUM(A1)", "\"'@SUM(A1)\""},
        {"tab", "\t=1", "\"'\t=1\""},
        {"carriage return", "\r=1", "\"'\r=1\""},
        {"hyperlink", "=HYPERLINK(\"http://x/\",\"y\")",
         "\"'=HYPERLINK(\"\"http://x/\"\",\"\"y\"\")\""},
        {"dde", "=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
        {"blank then equals", " =1+1", "\"' =1+1\""},
        {"blanks then at", "   @x", "\"'   @x\""},
        {"blanks only", "   ", "\"   \""},
        {"equals inside", "a=1+1", "\"a=1+1\""},
        {"apostrophe first", "'quoted", "\"''quoted\""},
        {"quotes", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"quote first", "\"=1", "\"\"\"=1\""},
        {"CR LF inside", "one\r\ntwo", "\"one\r\ntwo\""},
        {"LF first", "\n=1", "\"\n=1\""},
        {"8-bit",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         "\"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\""},
        {"no UTF-8", "\xFF\xFE", "\"\xFF\xFE\""},
        {"comma", "a,b", "\"a,b\""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CsvCell(row.value), row.cell);
    }
}

// The flag is left at its default, which the exports write as "mailed"; a test that wants another
// one sets it afterwards.
StoredSubmission Row(std::string id, std::vector<StoredField> fields) {
    StoredSubmission row;
    row.id = std::move(id);
    row.form = "contact";
    row.timeMs = 1798894256000;  // 2027-01-02T12:50:56Z
    row.hasClient = true;
    row.client = "127.0.0.1";
    row.botCheck = "passed";
    row.fields = std::move(fields);
    return row;
}

TEST(CsvExport, ColumnsInTheOrderFieldsFirstAppear) {
    StoredSubmission second = Row("sub_2", {{"email", "b@example.org"}, {"=evil", "-2"}});
    // The address itself stays in the row; the exports go by this flag and leave the client empty
    // in CSV and null in JSON.
    second.hasClient = false;
    second.flag = SubmissionFlag::Honeypot;
    const std::string csv = ExportCsv(
        {Row("sub_1",
             {{"name", "Ann"}, {"email", "a@example.org"}, {"colour", "red"}, {"colour", "blue"}}),
         second});
    // The six fixed columns come first, then name, email and colour from the first row, and last
    // the one field new in the second. The repeated colour is joined as "red, blue" in one cell,
    // and a field a row doesn't have is an empty quoted cell. Field names are the sender's too, so
    // the heading "=evil" gets its apostrophe just as the value "-2" does.
    EXPECT_EQ(csv,
              "\xEF\xBB\xBF"
              "\"id\",\"time\",\"form\",\"client\",\"bot_check\",\"flag\",\"name\",\"email\","
              "\"colour\",\"'=evil\"\r\n"
              "\"sub_1\",\"2027-01-02T12:50:56Z\",\"contact\",\"127.0.0.1\",\"passed\","
              "\"mailed\",\"Ann\",\"a@example.org\",\"red, blue\",\"\"\r\n"
              "\"sub_2\",\"2027-01-02T12:50:56Z\",\"contact\",\"\",\"passed\",\"honeypot\","
              "\"\",\"b@example.org\",\"\",\"'-2\"\r\n");
    // With no submissions the mark and the heading line are still written.
    EXPECT_EQ(ExportCsv({}),
              "\xEF\xBB\xBF\"id\",\"time\",\"form\",\"client\",\"bot_check\",\"flag\"\r\n");
}

TEST(JsonLinesExport, ValuesAsTheyAreOneObjectALine) {
    StoredSubmission first =
        Row("sub_1", {{"body", "=1+1\r\n\"x\""}, {"name", "Gr\xC3\xBC\xC3\x9F"}});
    first.files.push_back({"a.txt", "text/plain", 3, true, "abc"});
    // A file whose content isn't held: its size of 9 is still exported, but the content key is
    // left out altogether rather than written empty.
    first.files.push_back({"b.bin", "", 9, false, ""});
    StoredSubmission second = Row("sub_2", {{"bad", "\xFF"}});
    second.hasClient = false;
    second.flag = SubmissionFlag::Refused;
    const std::string lines = ExportJsonLines({first, second});
    // The first line feed is the end of the first object even though the body value holds one,
    // because JSON writes it there as an escape.
    const size_t end = lines.find('\n');
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(lines.back(), '\n');
    const nlohmann::json one = nlohmann::json::parse(lines.substr(0, end));
    EXPECT_EQ(one["id"], "sub_1");
    EXPECT_EQ(one["time"], "2027-01-02T12:50:56Z");
    EXPECT_EQ(one["client"], "127.0.0.1");
    EXPECT_EQ(one["flag"], "mailed");
    EXPECT_EQ(one["fields"][0]["name"], "body");
    // No apostrophe is added here; that is a matter for CSV cells only.
    EXPECT_EQ(one["fields"][0]["value"], "=1+1\r\n\"x\"");
    EXPECT_EQ(one["fields"][1]["value"], "Gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(one["files"][0]["content_base64"], "YWJj");
    EXPECT_FALSE(one["files"][1].contains("content_base64"));
    EXPECT_EQ(one["files"][1]["bytes"], 9);
    // Parsing the whole remainder also proves that there is no third object, since the parser
    // throws on anything but white space after the value.
    const nlohmann::json two = nlohmann::json::parse(lines.substr(end + 1));
    EXPECT_TRUE(two["client"].is_null());
    EXPECT_EQ(two["flag"], "refused");
    EXPECT_EQ(two["fields"][0]["value"], "\xEF\xBF\xBD");  // no UTF-8: U+FFFD
}

TEST(SubmissionTimes, InstantsAnOperatorWrites) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int64_t ms;
    };
    // A date alone means midnight UTC, 1798848000000; adding 12:50:56, which is 46256 seconds,
    // gives 1798894256000. An offset is taken off to reach UTC, so 13:50:56+01:00 and
    // 07:50:56-05:00 are that same instant. A time of day without a zone is refused rather than
    // taken as local or UTC.
    const Case kCases[] = {
        {"date", "2027-01-02", true, 1798848000000},
        {"UTC", "2027-01-02T12:50:56Z", true, 1798894256000},
        {"lower case", "2027-01-02t12:50:56z", true, 1798894256000},
        {"blank for T", "2027-01-02 12:50:56Z", true, 1798894256000},
        {"fraction", "2027-01-02T12:50:56.25Z", true, 1798894256250},
        {"offset ahead", "2027-01-02T13:50:56+01:00", true, 1798894256000},
        {"offset behind", "2027-01-02T07:50:56-05:00", true, 1798894256000},
        {"leap day", "2028-02-29", true, 1835395200000},
        {"no leap day", "2027-02-29", false, 0},
        {"month 13", "2027-13-01", false, 0},
        {"hour 24", "2027-01-02T24:00:00Z", false, 0},
        {"no zone", "2027-01-02T12:50:56", false, 0},
        {"trailing text", "2027-01-02Zx", false, 0},
        {"empty fraction", "2027-01-02T12:50:56.Z", false, 0},
        {"short year", "27-01-02", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        int64_t ms = 0;
        EXPECT_EQ(ParseSubmissionInstant(row.text, &ms), row.ok);
        if (row.ok) {
            EXPECT_EQ(ms, row.ms);
            // Leaves out the fraction and the two plain dates. The accepted cases that remain all
            // name one instant, so a single expected text serves for them.
            if (row.ms % 1000 == 0 && row.ms % 86400000 != 0) {
                EXPECT_EQ(SubmissionTimeUtc(row.ms), "2027-01-02T12:50:56Z");
            }
        }
    }
}

TEST(SubmissionBase64, BothWaysAndRefusals) {
    // The length is given because the first byte is zero, and the literal is split because "ab"
    // would otherwise be read as more digits of the \x10 escape.
    const std::string bytes(
        "\x00\xFF\x10"
        "abcd",
        7);
    // Lengths 0 to 7 reach each remainder of three, and with it no padding, one "=" and two.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string encoded = EncodeBase64(bytes.substr(0, length));
        // Starts with content so that a decoder that appended, or left the string alone for empty
        // input, would fail.
        std::string decoded = "x";
        ASSERT_TRUE(DecodeBase64(encoded, &decoded));
        EXPECT_EQ(decoded, bytes.substr(0, length));
    }
    std::string out;
    // Line breaks inside the text are skipped, while the blank in "YW J" further down is refused.
    EXPECT_TRUE(DecodeBase64("YW\r\nJj", &out));
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(DecodeBase64("YQ==", &out));
    EXPECT_EQ(out, "a");
    // The refusals are padding one short, a single letter whose six bits can't fill a byte, data
    // after the padding, a blank, and a last group of three letters without its padding.
    EXPECT_FALSE(DecodeBase64("YQ=", &out));
    EXPECT_FALSE(DecodeBase64("Y===", &out));
    EXPECT_FALSE(DecodeBase64("YQ==YQ==", &out));
    EXPECT_FALSE(DecodeBase64("YW J", &out));
    EXPECT_FALSE(DecodeBase64("YWJ", &out));
}

}  // namespace
}  // namespace larkpost

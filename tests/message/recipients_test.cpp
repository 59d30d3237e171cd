/*
 * Feeds address text to CMailMessage and checks the lists it builds, kept apart for To, Cc and
 * Bcc. The text is split at commas and semicolons, an entry is divided at its angle brackets into
 * name and address, and blank entries vanish. ListOf reads a list back through the count and index
 * calls, so that a test can compare it whole. Parsing appends: a bad entry ends the call with
 * FALSE and a last error but takes back nothing added before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/mail_message.h"
#include "platform/last_error.h"

namespace {

using Entry = std::pair<std::string, std::string>;  // friendly name, address

// Planted as the last error before a call, so finding it afterwards shows that the call left the
// last error alone.
constexpr DWORD kUntouched = 0xC0FFEE;

struct ParseCase {
    const char* name;
    const char* text;
    std::vector<Entry> want;
    BOOL ok;
};

// Splitting comes first and knows nothing of quotes or brackets: "<a,b@x>" becomes "<a" and
// "b@x>". The first has no closing bracket, so the rest, a, is its address; the second has no
// opening one and is taken whole as a bare address. The one error in the table is a closing
// bracket before an opening one: in "a@x, >b<c, d@z" the first entry stays and d@z is not reached.
const ParseCase kParseCases[] = {
    {"one bare address", "a@x", {{"", "a@x"}}, TRUE},
    {"comma", "a@x,b@y", {{"", "a@x"}, {"", "b@y"}}, TRUE},
    {"comma and semicolon mixed", "a@x; b@y ,c@z", {{"", "a@x"}, {"", "b@y"}, {"", "c@z"}}, TRUE},
    {"name and brackets, blanks trimmed", "  Ann  <  ann@x  >  ", {{"Ann", "ann@x"}}, TRUE},
    {"brackets alone give no name", "<ann@x>", {{"", "ann@x"}}, TRUE},
    {"all six white-space characters",
     " \t\n\v\f\rAnn\r\f\v\n\t <\t a@x \r\n>",
     {{"Ann", "a@x"}},
     TRUE},
    {"empty text", "", {}, TRUE},
    {"separators alone and blank entries", ",;, ;\t,", {}, TRUE},
    {"separator at the end", "a@x,", {{"", "a@x"}}, TRUE},
    {"two separators in a row", "a@x,,b@y", {{"", "a@x"}, {"", "b@y"}}, TRUE},
    {"empty brackets add nothing", "Ann <>, <  >, b@y", {{"", "b@y"}}, TRUE},
    {"quoted name is split at its comma",
     "\"Doe, Ann\" <ann@x>",
     {{"", "\"Doe"}, {"Ann\"", "ann@x"}},
     TRUE},
    {"comma between brackets splits too", "<a,b@x>", {{"", "a"}, {"", "b@x>"}}, TRUE},
    {"text after > is dropped", "Ann <ann@x> (work) x", {{"Ann", "ann@x"}}, TRUE},
    {"second < is part of the address", "Ann <a<b@x>", {{"Ann", "a<b@x"}}, TRUE},
    {"> alone in a bare address", "a>b@x", {{"", "a>b@x"}}, TRUE},
    {"single word", "postmaster", {{"", "postmaster"}}, TRUE},
    {"same address twice", "a@x, a@x", {{"", "a@x"}, {"", "a@x"}}, TRUE},
    {"< without > takes the rest as address", "Ann <ann@x ", {{"Ann", "ann@x"}}, TRUE},
    {"< without >, then more entries", "Ann <ann@x, b@y", {{"Ann", "ann@x"}, {"", "b@y"}}, TRUE},
    {"< without > and nothing after it", "Ann <  ", {}, TRUE},
    {"> before < fails, earlier entries stay", "a@x, >b<c, d@z", {{"", "a@x"}}, FALSE},
    {"> before < in the first entry", "Ann> <ann@x>", {}, FALSE},
    {"> before < after an empty entry", ";b@y;;x>y<z", {{"", "b@y"}}, FALSE},
    {"bytes outside US-ASCII kept",
     "J\xc3\xbcrgen <j\xc3\xbc@x>",
     {{"J\xc3\xbcrgen", "j\xc3\xbc@x"}},
     TRUE},
};

std::vector<Entry> ListOf(const CMailMessage& message, RecipientKind kind) {
    std::vector<Entry> entries;
    for (int i = 0; i < message.GetRecipientCount(kind); ++i) {
        const CMailAddress address = message.GetRecipient(i, kind);
        entries.emplace_back(address.FriendlyName.Str(), address.EmailAddress.Str());
    }
    return entries;
}

TEST(ParseRecipients, Cases) {
    for (const ParseCase& row : kParseCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        const CString text(row.text);
        // Set right before the call, after the CString is made, so that nothing else can change it
        // in between. Success must keep it and failure must replace it with ERROR_INVALID_DATA.
        SetLastError(kUntouched);
        EXPECT_EQ(message.ParseRecipients(text, RecipientKind::Cc), row.ok);
        EXPECT_EQ(GetLastError(), row.ok ? kUntouched : ERROR_INVALID_DATA);
        EXPECT_EQ(ListOf(message, RecipientKind::Cc), row.want);
        EXPECT_EQ(message.GetRecipientCount(RecipientKind::To), 0);
        EXPECT_EQ(message.GetRecipientCount(RecipientKind::Bcc), 0);
        EXPECT_EQ(text, row.text);
    }
}

// A failure keeps what earlier calls added, and later calls go on appending.
TEST(ParseRecipients, FailureKeepsEarlierEntriesOfTheList) {
    CMailMessage message;
    EXPECT_TRUE(message.ParseRecipients("a@x", RecipientKind::To));
    EXPECT_FALSE(message.ParseRecipients("b@y, >c<, d@z", RecipientKind::To));
    // The failed call left b@y behind, and e@w lands right after it; d@z came after the bad entry
    // and never arrives.
    EXPECT_TRUE(message.ParseRecipients("e@w", RecipientKind::To));
    EXPECT_EQ(ListOf(message, RecipientKind::To),
              (std::vector<Entry>{{"", "a@x"}, {"", "b@y"}, {"", "e@w"}}));
}

TEST(Recipients, ListsAreSeparateAndKeepOrder) {
    CMailMessage message;
    const CMailAddress a("A", "a@x");
    // AddRecipient returns the index of the new entry within its own list, so the first To entry
    // is 0 again although Bcc holds three. A repeated address is not merged.
    EXPECT_EQ(message.AddRecipient(a, RecipientKind::Bcc), 0);
    EXPECT_EQ(message.AddRecipient(CMailAddress("", "b@y"), RecipientKind::Bcc), 1);
    EXPECT_EQ(message.AddRecipient(a, RecipientKind::Bcc), 2);
    EXPECT_EQ(message.AddRecipient(a, RecipientKind::To), 0);
    EXPECT_EQ(message.GetRecipientCount(RecipientKind::Bcc), 3);
    EXPECT_EQ(message.GetRecipientCount(RecipientKind::To), 1);
    EXPECT_EQ(message.GetRecipientCount(RecipientKind::Cc), 0);
    EXPECT_EQ(ListOf(message, RecipientKind::Bcc),
              (std::vector<Entry>{{"A", "a@x"}, {"", "b@y"}, {"A", "a@x"}}));
    // Entries are copies: neither the source nor a returned copy reaches the list.
    CMailAddress copy = message.GetRecipient(0, RecipientKind::To);
    copy.EmailAddress = "changed";
    EXPECT_EQ(message.GetRecipient(0, RecipientKind::To).EmailAddress, "a@x");
}

// Tens of thousands of entries parse in one pass (a quadratic parser would
// not finish within the test time-out).
TEST(ParseRecipients, ManyEntries) {
    constexpr int kEntries = 50000;
    std::string text;
    for (int i = 0; i < kEntries; ++i) {
        // The semicolon after the last entry must not add an empty one, or the count below would
        // be 50001.
        text += "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>;";
    }
    CMailMessage message;
    EXPECT_TRUE(message.ParseRecipients(CString(std::string_view(text)), RecipientKind::To));
    ASSERT_EQ(message.GetRecipientCount(RecipientKind::To), kEntries);
    EXPECT_EQ(message.GetRecipient(kEntries - 1, RecipientKind::To).GetDisplayText(),
              "Person 49999 <p49999@example.org>");
}

}  // namespace

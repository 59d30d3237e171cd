// The EHLO extension list as a pure reader: real servers' replies, the
// greeting line that is never an extension, malformed and hostile lines
// skipped, repeated keywords, the bound on the list, and AUTH's mechanisms.
#include "smtp/ehlo_extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using larkpost::EhloExtensions;
using namespace std::string_literals;
using Listed = std::vector<std::pair<std::string, std::string>>;

// Reply texts go straight into EhloExtensions::Parse, without a socket, and the tests check what
// All, Has and OffersAuth make of them. ListOf turns the parsed list into plain pairs of keyword
// and parameters in list order, so one comparison covers content, order and dropped lines.
// Keywords come out in upper case while parameters keep their bytes, so "250 Auth login" gives
// "AUTH" with "login".
Listed ListOf(const EhloExtensions& extensions) {
    Listed out;
    for (const auto& extension : extensions.All()) {
        out.emplace_back(extension.keyword, extension.parameters);
    }
    return out;
}

TEST(EhloExtensions, ReadsTheListAfterTheGreetingLine) {
    struct Case {
        const char* name;
        std::string reply;  // as the reader leaves it: no final line end
        Listed want;
    };
    // Among the malformed lines, "AUTH=LOGIN" has a character no keyword may hold, "250-" and "250
    // " have no keyword, "251-" has another code, "250_" and "2500" lack the separator in fourth
    // place, "-X" begins with a hyphen and "25" is too short. Only one blank separates keyword and
    // parameters, so "X-EXT  a" keeps a leading blank. The s suffix keeps the zero byte in its
    // row, where a plain literal would end.
    const Case kCases[] = {
        {"Postfix submission",
         "250-mx.example.org\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-STARTTLS\r\n"
         "250-AUTH PLAIN LOGIN\r\n250-ENHANCEDSTATUSCODES\r\n250 8BITMIME",
         {{"PIPELINING", ""},
          {"SIZE", "10240000"},
          {"STARTTLS", ""},
          {"AUTH", "PLAIN LOGIN"},
          {"ENHANCEDSTATUSCODES", ""},
          {"8BITMIME", ""}}},
        {"greeting only", "250 mx.example.org Hello", {}},
        {"empty text", "", {}},
        {"the greeting line is never a keyword", "250-STARTTLS\r\n250 SIZE", {{"SIZE", ""}}},
        {"keywords in any case, upper cased",
         "250-mx\r\n250-starttls\r\n250 Auth login",
         {{"STARTTLS", ""}, {"AUTH", "login"}}},
        {"the first of a repeated keyword counts",
         "250-mx\r\n250-AUTH LOGIN\r\n250 auth PLAIN",
         {{"AUTH", "LOGIN"}}},
        {"malformed lines skipped",
         "250-mx\r\n250-AUTH=LOGIN\r\n250-\r\n250 \r\n251-STARTTLS\r\n250_STARTTLS\r\n"
         "250--X\r\n2500 X\r\n25\r\n250 SIZE 5",
         {{"SIZE", "5"}}},
        {"a bare LF starts no line", "250-mx\n250-STARTTLS\r\n250 SIZE", {{"SIZE", ""}}},
        {"a CR inside a keyword spoils it", "250-mx\r\n250-START\rTLS\r\n250 SIZE", {{"SIZE", ""}}},
        {"a zero byte inside a keyword spoils it",
         "250-mx\r\n250-STARTTLS\0\r\n250 SIZE"s,
         {{"SIZE", ""}}},
        {"parameters kept as sent", "250-mx\r\n250 X-EXT  a\tb ", {{"X-EXT", " a\tb "}}},
        {"a line end at the very end", "250-mx\r\n250 STARTTLS\r\n", {{"STARTTLS", ""}}},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ListOf(EhloExtensions::Parse(row.reply)), row.want);
    }
}

TEST(EhloExtensions, ListIsBounded) {
    for (const size_t lines : {larkpost::kMaxEhloExtensions, larkpost::kMaxEhloExtensions + 1}) {
        SCOPED_TRACE(lines);
        std::string reply = "250-mx";
        for (size_t i = 0; i < lines; ++i) {
            // The last line takes "250 " and those before it "250-", as a multi-line reply
            // requires. The numbers make the keywords distinct, so the rule on repeats drops none.
            reply += (i + 1 == lines ? "\r\n250 X" : "\r\n250-X") + std::to_string(i);
        }
        const EhloExtensions extensions = EhloExtensions::Parse(reply);
        EXPECT_EQ(extensions.All().size(), larkpost::kMaxEhloExtensions);
        const std::string last = "X" + std::to_string(lines - 1);
        // The list keeps its first entries: at the bound the last keyword is still in, and with
        // one line more that last one is dropped while the size stays at the bound.
        EXPECT_EQ(extensions.Has(last), lines == larkpost::kMaxEhloExtensions);
    }
}

TEST(EhloExtensions, AuthMechanisms) {
    struct Case {
        const char* name;
        std::string reply;
        bool plain;
        bool login;
    };
    // Mechanisms match as whole words between runs of blanks, so "PLAINX" does not offer PLAIN,
    // and only the AUTH keyword counts, not "X-AUTH".
    const Case kCases[] = {
        {"both", "250-mx\r\n250 AUTH PLAIN LOGIN", true, true},
        {"login only, lower case", "250-mx\r\n250 AUTH login", false, true},
        {"other mechanisms only", "250-mx\r\n250 AUTH CRAM-MD5 XOAUTH2", false, false},
        {"no AUTH line", "250-mx\r\n250 STARTTLS", false, false},
        {"a longer name is another", "250-mx\r\n250 AUTH PLAINX LOGINS", false, false},
        {"blanks between mechanisms", "250-mx\r\n250 AUTH  PLAIN   LOGIN ", true, true},
        {"mechanisms of another keyword", "250-mx\r\n250 X-AUTH PLAIN LOGIN", false, false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const EhloExtensions extensions = EhloExtensions::Parse(row.reply);
        EXPECT_EQ(extensions.OffersAuth("PLAIN"), row.plain);
        // Asked in lower case on purpose: the rows hold both "LOGIN" and "login", so case has to
        // be ignored on both sides.
        EXPECT_EQ(extensions.OffersAuth("login"), row.login);
    }
    EXPECT_TRUE(EhloExtensions::Parse("250-mx\r\n250 starttls").Has("StartTLS"));
}

}  // namespace

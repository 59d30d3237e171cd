#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "message/mail_message.h"
#include "tests/platform/scoped_time_zone.h"

namespace {

constexpr const char* kDatePlaceholder = "Date: <date>\r\n";
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

// One Date line found in a header block: where it stands and what it says.
struct DateLine {
    size_t start = 0;
    size_t length = 0;
    std::time_t instant = 0;  // the UTC instant that the date with its zone names
    std::string weekday;
};

int Digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Finds "Date: Www, DD Mmm YYYY HH:MM:SS +hhmm\r\n": English names, two-digit
// fields, a five-character zone. False when there is none of that shape.
bool FindDateLine(std::string_view header, DateLine* line) {
    const size_t start = header.find("\r\nDate: ");
    constexpr std::string_view kShape = "Date: Www, DD Mmm YYYY HH:MM:SS +hhmm\r\n";
    if (start == std::string_view::npos || header.size() < start + 2 + kShape.size()) {
        return false;
    }
    const std::string_view text = header.substr(start + 2, kShape.size());
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool placeholder =
            std::string_view("WwDMmYHSh").find(kShape[i]) != std::string_view::npos;
        if (!placeholder && kShape[i] != '+' && text[i] != kShape[i]) {
            return false;
        }
    }
    const std::string_view month = text.substr(14, 3);
    const size_t monthIndex = kMonths.find(month);
    const int day = Digits(text, 11, 2), year = Digits(text, 18, 4), hour = Digits(text, 23, 2),
              minute = Digits(text, 26, 2), second = Digits(text, 29, 2),
              zoneHours = Digits(text, 33, 2), zoneMinutes = Digits(text, 35, 2);
    if (monthIndex == std::string_view::npos || monthIndex % 3 != 0 || day < 1 || year < 0 ||
        hour < 0 || minute < 0 || second < 0 || zoneHours < 0 || zoneMinutes < 0 ||
        zoneMinutes > 59 || (text[32] != '+' && text[32] != '-')) {
        return false;
    }
    std::tm fields{};
    fields.tm_mday = day;
    fields.tm_mon = static_cast<int>(monthIndex / 3);
    fields.tm_year = year - 1900;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const long offset = (text[32] == '+' ? 1 : -1) * (zoneHours * 3600L + zoneMinutes * 60L);
    line->start = start + 2;
    line->length = kShape.size();
    line->instant = timegm(&fields) - offset;
    line->weekday = std::string(text.substr(6, 3));
    return true;
}

// The header with its Date line replaced by kDatePlaceholder, after checking
// that the printed date with its zone names an instant in [before, after].
std::string CheckedHeader(const CString& header, std::time_t before, std::time_t after) {
    std::string text = header.Str();
    DateLine line;
    if (!FindDateLine(text, &line)) {
        ADD_FAILURE() << "no well-formed Date line in:\n" << text;
        return text;
    }
    const std::string shown = text.substr(line.start, line.length);
    EXPECT_GE(line.instant, before) << shown;
    EXPECT_LE(line.instant, after) << shown;
    // The weekday belongs to the printed date (its local calendar day).
    std::tm local{};
    const std::time_t instant = line.instant;
    EXPECT_NE(localtime_r(&instant, &local), nullptr);
    EXPECT_EQ(line.weekday, kDays[local.tm_wday]) << shown;
    return text.replace(line.start, line.length, kDatePlaceholder);
}

std::string BuildChecked(const CMailMessage& message) {
    const std::time_t before = std::time(nullptr);
    const CString header = message.BuildHeader();
    const std::time_t after = std::time(nullptr);
    return CheckedHeader(header, before, after);
}

struct HeaderCase {
    const char* name;
    std::function<void(CMailMessage&)> setUp;
    std::string want;
};

CMailAttachment gAttachment;

const HeaderCase kHeaderCases[] = {
    {"set up like the Send command",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "Web Form <form@example.org>");
         m.ParseRecipients("Ann <ann@example.org>, bob@example.org", RecipientKind::To);
         m.ParseRecipients("carol@example.org", RecipientKind::Cc);
         m.ParseRecipients("dave@example.org", RecipientKind::Bcc);
         m.Subject = CString("[Form] ") + "Hello";
         m.SetBody("Hi\n.\n");
     },
     "From: Web Form <form@example.org>\r\n"
     "To: Ann <ann@example.org>,bob@example.org\r\n"
     "Cc: carol@example.org\r\n"
     "Subject: [Form] Hello\r\n"
     "Date: <date>\r\n"
     "X-Mailer: Tavimere v1.3\r\n"
     "\r\n"},
    {"no Cc line without Cc entries",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "f@x");
         m.AddRecipient(CMailAddress("", "a@x"), RecipientKind::To);
         m.Subject = "s";
     },
     "From: f@x\r\nTo: a@x\r\nSubject: s\r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n\r\n"},
    {"only Bcc: empty To, no Cc, no Bcc",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "f@x");
         m.AddRecipient(CMailAddress("Secret", "hidden@x"), RecipientKind::Bcc);
     },
     "From: f@x\r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n\r\n"},
    {"empty message", [](CMailMessage&) {},
     "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n\r\n"},
    {"Reply-To with a name but no address is left out",
     [](CMailMessage& m) { m.ReplyTo = CMailAddress("Ann", ""); },
     "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n\r\n"},
    {"Reply-To with an address and no name",
     [](CMailMessage& m) { m.ReplyTo = CMailAddress("", "r@x"); },
     "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n"
     "Reply-To: r@x\r\n\r\n"},
    {"MIME lines after Reply-To",
     [](CMailMessage& m) {
         m.ReplyTo = CMailAddress("R", "r@x");
         m.Attachments.Add(&gAttachment);
     },
     "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n"
     "Reply-To: R <r@x>\r\n"
     "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"MIME lines after X-Mailer", [](CMailMessage& m) { m.Attachments.Add(&gAttachment); },
     "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n"
     "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"bytes outside US-ASCII stay as stored",
     [](CMailMessage& m) { m.Subject = "Gr\xc3\xbc\xc3\x9f\x65 \xa4"; },
     "From: \r\nTo: \r\nSubject: Gr\xc3\xbc\xc3\x9f\x65 \xa4\r\nDate: <date>\r\n"
     "X-Mailer: Tavimere v1.3\r\n\r\n"},
    // A value ends at a zero byte, as a C text does: the block stays well formed.
    {"zero byte ends a value", [](CMailMessage& m) { m.Subject = CString("a\0\r\nBcc: x@y", 12); },
     "From: \r\nTo: \r\nSubject: a\r\nDate: <date>\r\nX-Mailer: Tavimere v1.3\r\n\r\n"},
    {"CR and LF in every value become blanks",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "f@x\r\nBcc: victim@y");
         m.AddRecipient(CMailAddress("A\rB", "a@x"), RecipientKind::To);
         m.AddRecipient(CMailAddress("C\nD", "c@x"), RecipientKind::Cc);
         m.Subject = "line\r\n\r\nbody";
         m.XMailer = "M\n";
         m.ReplyTo = CMailAddress("R\r", "r@x\n");
     },
     "From: f@x  Bcc: victim@y\r\nTo: A B <a@x>\r\nCc: C D <c@x>\r\nSubject: line    body\r\n"
     "Date: <date>\r\nX-Mailer: M \r\nReply-To: R  <r@x >\r\n\r\n"},
};

TEST(BuildHeader, Cases) {
    for (const HeaderCase& row : kHeaderCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        row.setUp(message);
        EXPECT_EQ(BuildChecked(message), row.want);
    }
}

// In every zone the Date line's zone text is the real offset of the date
// printed beside it.
TEST(BuildHeader, ZoneTextMatchesTheDateInEveryZone) {
    for (const char* name : kTestZones) {
        SCOPED_TRACE(name);
        ScopedTimeZone zone(name);
        CMailMessage message;
        BuildChecked(message);
    }
}

// A class of our own can render the header its own way.
TEST(BuildHeader, IsVirtual) {
    struct Plain : CMailMessage {
        CString BuildHeader() const override { return "X: y\r\n\r\n"; }
    };
    Plain plain;
    const CMailMessage& base = plain;
    EXPECT_EQ(base.BuildHeader(), "X: y\r\n\r\n");
}

// Many threads render headers at once, of one shared message and of their
// own; run under ThreadSanitizer this shows the date and zone paths share
// no unguarded state.
TEST(BuildHeader, SafeFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    CMailMessage shared;
    shared.From = CMailAddress("Shared", "s@x");
    shared.ParseRecipients("a@x, b@y", RecipientKind::To);
    const std::string sharedWant =
        "From: Shared <s@x>\r\nTo: a@x,b@y\r\nSubject: \r\nDate: <date>\r\n"
        "X-Mailer: Tavimere v1.3\r\n\r\n";

    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    const std::time_t before = std::time(nullptr);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CMailMessage own;
            own.Subject.Format("thread %d", t);
            for (int i = 0; i < kCallsPerThread; ++i) {
                std::string a = shared.BuildHeader().Str();
                const std::string b = own.BuildHeader().Str();
                DateLine lineA;
                DateLine lineB;
                if (!FindDateLine(a, &lineA) || !FindDateLine(b, &lineB) ||
                    a.replace(lineA.start, lineA.length, kDatePlaceholder) != sharedWant ||
                    b.find("Subject: thread " + std::to_string(t) + "\r\n") == std::string::npos) {
                    failures[t] = a + "\n" + b;
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    EXPECT_EQ(CheckedHeader(shared.BuildHeader(), before, std::time(nullptr)), sharedWant);
}

}  // namespace

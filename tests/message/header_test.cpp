/*
 * Builds header blocks from CMailMessage objects and compares each whole block with an expected
 * text. The Date and Message-ID lines change from run to run, so helpers find them, check what
 * they say and put fixed placeholders in their place before the comparison. BuildChecked reads the
 * clock on both sides of BuildHeader and hands the result to CheckedHeader, which deals with the
 * Message-ID first and the Date second. A table of messages takes this path, as does a loop over
 * time zones; the thread test uses the same finders directly, because its workers report failures
 * through strings.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "message/host_name.h"
#include "message/mail_message.h"
#include "message/message_id.h"
#include "tests/platform/scoped_time_zone.h"

namespace {

// Both placeholders end with CR LF but do not begin with one. A DateLine span starts after the
// preceding CR LF, while an IdLine span includes it, so code that replaces an id must put "\r\n"
// in front.
constexpr const char* kDatePlaceholder = "Date: <date>\r\n";
constexpr const char* kIdPlaceholder = "Message-ID: <id>\r\n";
// Indexed by tm_wday, where Sunday is 0.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Three letters a month, so a name's position divided by 3 is its tm_mon: "Mar" stands at 6 and
// gives 2. A position that is no multiple of 3, such as 1 for "anF", straddles two names.
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

// One Date line found in a header block: where it stands and what it says.
struct DateLine {
    // Offset of the "D" of "Date", just past the CR LF that ends the line before.
    size_t start = 0;
    size_t length = 0;
    std::time_t instant = 0;  // the UTC instant that the date with its zone names
    std::string weekday;
};

// Reads `count` decimal digits from `at`, or gives -1 when one of them is not a digit. The caller
// must make sure that the range lies inside `text`; the length test in FindDateLine does so.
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
    // The leading CR LF ties the match to the start of a line, so "Date: " inside another value is
    // not taken. `start` is the position of that CR, hence the + 2 below.
    const size_t start = header.find("\r\nDate: ");
    constexpr std::string_view kShape = "Date: Www, DD Mmm YYYY HH:MM:SS +hhmm\r\n";
    // Once this test passes, `text` holds all 39 characters of the shape, and the fixed offsets
    // used below stay in range.
    if (start == std::string_view::npos || header.size() < start + 2 + kShape.size()) {
        return false;
    }
    const std::string_view text = header.substr(start + 2, kShape.size());
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool placeholder =
            std::string_view("WwDMmYHSh").find(kShape[i]) != std::string_view::npos;
        // Only the literal characters are compared here. The "+" is exempt because the sign may
        // also be "-", which is tested further down. The "D" of "Date" counts as a placeholder
        // too, but the search above has already matched it.
        if (!placeholder && kShape[i] != '+' && text[i] != kShape[i]) {
            return false;
        }
    }
    const std::string_view month = text.substr(14, 3);
    const size_t monthIndex = kMonths.find(month);
    // The offsets are those of the fields in kShape: the day begins at 11, the month name at 14,
    // the year at 18 and the zone sign at 32.
    const int day = Digits(text, 11, 2), year = Digits(text, 18, 4), hour = Digits(text, 23, 2),
              minute = Digits(text, 26, 2), second = Digits(text, 29, 2),
              zoneHours = Digits(text, 33, 2), zoneMinutes = Digits(text, 35, 2);
    // Digits gives -1 for a field with a non-digit, which the comparisons with 0 and 1 catch.
    // `line` is not written before this test, so it stays untouched on failure.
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
    // Seconds east of UTC: "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-0530" the same with a
    // minus sign.
    const long offset = (text[32] == '+' ? 1 : -1) * (zoneHours * 3600L + zoneMinutes * 60L);
    line->start = start + 2;
    line->length = kShape.size();
    // timegm reads the fields as if they were UTC, so the zone's offset has to come off: 12:00:00
    // +0200 is the instant 10:00:00 UTC.
    line->instant = timegm(&fields) - offset;
    line->weekday = std::string(text.substr(6, 3));
    return true;
}

// The Message-ID line of a header block when it has the shape
// "<SECONDS.MICROSECONDS.HEX@domain>", 128 bits of hexadecimal: its place
// (from the CR LF before it to the one after), the id and its domain.
struct IdLine {
    size_t start = 0;
    size_t length = 0;
    // Kept with its angle brackets; `domain` is the text between the "@" and the ">".
    std::string id;
    std::string domain;
};

// Whether `text` is not empty and made of characters of `set` only.
bool AllOf(std::string_view text, std::string_view set) {
    // find_first_not_of also returns npos for an empty text, so emptiness needs its own test.
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

bool FindIdLine(const std::string& text, IdLine* line) {
    constexpr std::string_view kField = "\r\nMessage-ID: <";
    constexpr std::string_view kDigits = "0123456789";
    const size_t start = text.find(kField);
    if (start == std::string::npos) {
        return false;
    }
    // The last character of kField is the "<" itself, so this is its position.
    const size_t open = start + kField.size() - 1;
    // Looking for ">" together with CR LF makes the id end its line; anything after the bracket
    // would leave the line unrecognised or put the extra text into the id, where the checks below
    // reject it.
    const size_t close = text.find(">\r\n", open);
    if (close == std::string::npos) {
        return false;
    }
    const std::string_view id = std::string_view(text).substr(open + 1, close - open - 1);
    const size_t firstDot = id.find('.');
    // Without a first dot, npos + 1 wraps to 0 and this search is harmless; the condition below
    // rejects the id.
    const size_t secondDot = id.find('.', firstDot + 1);
    const size_t at = id.find('@');
    // The npos tests come first so that the substr calls work on real positions. The lengths are
    // unsigned: an "@" ahead of the second dot makes at - secondDot - 1 wrap to a huge number,
    // which is not 32, and the id is refused. The 6 and 32 are the digits of the microseconds and
    // the 128 bits in hexadecimal.
    if (firstDot == std::string_view::npos || secondDot == std::string_view::npos ||
        at == std::string_view::npos || !AllOf(id.substr(0, firstDot), kDigits) ||
        secondDot - firstDot - 1 != 6 || !AllOf(id.substr(firstDot + 1, 6), kDigits) ||
        at - secondDot - 1 != 32 || !AllOf(id.substr(secondDot + 1, 32), "0123456789abcdef") ||
        id.substr(at + 1).find_first_of("<>@ \r\n") != std::string_view::npos) {
        return false;
    }
    line->start = start;
    // The + 3 takes in the ">" and the CR LF after it.
    line->length = close + 3 - start;
    line->id = std::string(text.substr(open, close - open + 1));
    line->domain = std::string(id.substr(at + 1));
    return true;
}

// Replaces the Message-ID line with kIdPlaceholder after checking its shape
// and that its domain is the one the rule chooses for `sender`.
std::string WithIdChecked(std::string text, std::string_view sender) {
    IdLine line;
    if (!FindIdLine(text, &line)) {
        // A non-fatal failure: the text goes back unchanged, and the caller's comparison then
        // shows the real line where the placeholder was expected.
        ADD_FAILURE() << "no well-formed Message-ID line in:\n" << text;
        return text;
    }
    EXPECT_EQ(line.domain,
              larkpost::ChooseMessageIdDomain(larkpost::LocalFullyQualifiedName(), sender));
    // The replaced span began with the CR LF that ends the previous header line, so it is put back
    // here; without it the two lines would run together.
    return text.replace(line.start, line.length, std::string("\r\n") + kIdPlaceholder);
}

// The header with its Date and Message-ID lines replaced by placeholders,
// after checking that the printed date with its zone names an instant in
// [before, after].
std::string CheckedHeader(const CString& header, std::time_t before, std::time_t after,
                          std::string_view sender = "") {
    // The id is replaced before the Date line is looked up, because the replacement may change the
    // length of the text and shift positions found earlier.
    std::string text = WithIdChecked(header.Str(), sender);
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
    // localtime_r converts in the process's current time zone, so the zone must still be the one
    // in force when the header was built. The local day can differ from the UTC day: Sunday 23:30
    // UTC is already Monday at +0100.
    const std::time_t instant = line.instant;
    EXPECT_NE(localtime_r(&instant, &local), nullptr);
    EXPECT_EQ(line.weekday, kDays[local.tm_wday]) << shown;
    return text.replace(line.start, line.length, kDatePlaceholder);
}

std::string BuildChecked(const CMailMessage& message) {
    // The header prints whole seconds, so its instant must lie between these two readings, both
    // ends included. The sender's address is passed on because the domain of the Message-ID may
    // depend on it.
    const std::time_t before = std::time(nullptr);
    const CString header = message.BuildHeader();
    const std::time_t after = std::time(nullptr);
    return CheckedHeader(header, before, after, message.From.EmailAddress.View());
}

struct HeaderCase {
    const char* name;
    // Fills in a newly constructed message; `want` is the complete header block with both
    // placeholders and the closing empty line.
    std::function<void(CMailMessage&)> setUp;
    std::string want;
};

// Rows add its address to their messages, so it has to outlive them; at namespace scope it does.
CMailAttachment gAttachment;

// The lines every header block ends with, before its MIME lines.
const std::string kTail = "X-Mailer: Tavimere v1.3\r\nMessage-ID: <id>\r\n";
// From, To and Subject appear even when they are empty. These strings and kTail must stay above
// kHeaderCases, which joins them while it is being initialised: objects at namespace scope in one
// file are initialised from top to bottom.
const std::string kEmptyStart = "From: \r\nTo: \r\nSubject: \r\nDate: <date>\r\n";
// Leaves out the empty line that closes the block, so rows add "\r\n" themselves. It covers
// text/plain only; the HTML and multipart rows spell out their lines.
std::string Labels(const char* charset, const char* encoding) {
    return std::string("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=") + charset +
           "\r\nContent-Transfer-Encoding: " + encoding + "\r\n";
}

const HeaderCase kHeaderCases[] = {
    {"set up like the Send command",
     [](CMailMessage& m) {
         // With no display name the address text is printed as it stands, here a whole "name
         // <address>" text.
         m.From = CMailAddress("", "Web Form <form@example.org>");
         m.ParseRecipients("Ann <ann@example.org>, bob@example.org", RecipientKind::To);
         m.ParseRecipients("carol@example.org", RecipientKind::Cc);
         m.ParseRecipients("dave@example.org", RecipientKind::Bcc);
         m.Subject = CString("[Form] ") + "Hello";
         // Short US-ASCII lines need no labels, so this row expects no MIME lines at all.
         m.SetBody("Hi\n.\n");
     },
     "From: Web Form <form@example.org>\r\n"
     "To: Ann <ann@example.org>,bob@example.org\r\n"
     "Cc: carol@example.org\r\n"
     "Subject: [Form] Hello\r\n"
     "Date: <date>\r\n"
     "X-Mailer: Tavimere v1.3\r\n"
     "Message-ID: <id>\r\n"
     "\r\n"},
    {"no Cc line without Cc entries",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "f@x");
         m.AddRecipient(CMailAddress("", "a@x"), RecipientKind::To);
         m.Subject = "s";
     },
     "From: f@x\r\nTo: a@x\r\nSubject: s\r\nDate: <date>\r\n" + kTail + "\r\n"},
    {"only Bcc: empty To, no Cc, no Bcc",
     [](CMailMessage& m) {
         m.From = CMailAddress("", "f@x");
         // Neither the name nor the address of a Bcc entry may show up in the block.
         m.AddRecipient(CMailAddress("Secret", "hidden@x"), RecipientKind::Bcc);
     },
     "From: f@x\r\nTo: \r\nSubject: \r\nDate: <date>\r\n" + kTail + "\r\n"},
    {"empty message", [](CMailMessage&) {}, kEmptyStart + kTail + "\r\n"},
    {"Reply-To with a name but no address is left out",
     [](CMailMessage& m) { m.ReplyTo = CMailAddress("Ann", ""); }, kEmptyStart + kTail + "\r\n"},
    {"Reply-To with an address and no name",
     [](CMailMessage& m) { m.ReplyTo = CMailAddress("", "r@x"); },
     kEmptyStart + "X-Mailer: Tavimere v1.3\r\nReply-To: r@x\r\nMessage-ID: <id>\r\n\r\n"},
    {"MIME lines after Reply-To and Message-ID",
     [](CMailMessage& m) {
         m.ReplyTo = CMailAddress("R", "r@x");
         m.Attachments.Add(&gAttachment);
     },
     kEmptyStart +
         "X-Mailer: Tavimere v1.3\r\nReply-To: R <r@x>\r\nMessage-ID: <id>\r\n"
         "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"MIME lines after X-Mailer and Message-ID",
     [](CMailMessage& m) { m.Attachments.Add(&gAttachment); },
     kEmptyStart + kTail +
         "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"multipart keeps its two lines whatever its text holds",
     [](CMailMessage& m) {
         // The literal is split because a hexadecimal escape takes in all the hex digits that
         // follow: "\x9fe" would be read as one escape, not as the byte 9F and the letter "e".
         m.Subject =
             "Gr\xc3\xbc\xc3\x9f"
             "e";
         // On its own a line of 1200 octets would call for quoted-printable labels; with an
         // attachment the outer header carries just the multipart lines.
         m.SetBody(CString(std::string(1200, 'x')));
         m.Attachments.Add(&gAttachment);
     },
     "From: \r\nTo: \r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: <date>\r\n" + kTail +
         "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"bytes outside US-ASCII that are not UTF-8: windows-1252 encoded-words",
     [](CMailMessage& m) { m.Subject = "Gr\xc3\xbc\xc3\x9f\x65 \xa4"; },
     // Most of its characters are outside US-ASCII: base64.
     "From: \r\nTo: \r\nSubject: =?windows-1252?B?R3LDvMOfZSCk?=\r\nDate: <date>\r\n" + kTail +
         Labels("windows-1252", "7bit") + "\r\n"},
    // Two 8-bit neighbours: one run, their blank inside it.
    {"a UTF-8 subject becomes encoded-words",
     [](CMailMessage& m) {
         m.Subject =
             "Gr\xc3\xbc\xc3\x9f"
             "e \xe2\x98\x95";
     },
     "From: \r\nTo: \r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_=E2=98=95?=\r\nDate: <date>\r\n" +
         kTail + Labels("utf-8", "7bit") + "\r\n"},
    {"only the 8-bit words of a subject are encoded",
     [](CMailMessage& m) {
         // The comma belongs to the word "K\xc3\xb6ln," and is encoded with it as =2C. Up to the
         // end of that encoded-word the line has 75 characters; " bitte" would bring it to 81,
         // over the 76 that RFC 2047 allows for a line with an encoded-word, so it folds there.
         m.Subject =
             "Re: [web] Gr\xc3\xbc\xc3\x9f"
             "e aus K\xc3\xb6ln, bitte";
     },
     "From: \r\nTo: \r\nSubject: Re: [web] =?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus "
     "=?utf-8?Q?K=C3=B6ln=2C?=\r\n"
     " bitte\r\nDate: <date>\r\n" +
         kTail + Labels("utf-8", "7bit") + "\r\n"},
    {"Cyrillic goes base64",
     [](CMailMessage& m) { m.Subject = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"; },
     "From: \r\nTo: \r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGC?=\r\nDate: <date>\r\n" + kTail +
         Labels("utf-8", "7bit") + "\r\n"},
    {"an 8-bit X-Mailer is encoded too", [](CMailMessage& m) { m.XMailer = "M\xc3\xa4iler 2"; },
     kEmptyStart + "X-Mailer: =?utf-8?Q?M=C3=A4iler?= 2\r\nMessage-ID: <id>\r\n" +
         Labels("utf-8", "7bit") + "\r\n"},
    {"a UTF-8 display name becomes utf-8 encoded-words",
     [](CMailMessage& m) {
         m.AddRecipient(CMailAddress("J\xc3\xb6rg M\xc3\xbcller", "j@x"), RecipientKind::Cc);
     },
     "From: \r\nTo: \r\nCc: =?utf-8?Q?J=C3=B6rg_M=C3=BCller?= <j@x>\r\nSubject: \r\n"
     "Date: <date>\r\n" +
         kTail + Labels("utf-8", "7bit") + "\r\n"},
    // An atom stays; "J." is no atom and joins its 8-bit neighbour.
    {"a display name keeps its atoms",
     [](CMailMessage& m) { m.From = CMailAddress("Dr J. M\xc3\xbcller", "j@x"); },
     "From: Dr =?utf-8?Q?J=2E_M=C3=BCller?= <j@x>\r\nTo: \r\nSubject: \r\nDate: <date>\r\n" +
         kTail + Labels("utf-8", "7bit") + "\r\n"},
    {"a display name that is not UTF-8 becomes encoded-words",
     [](CMailMessage& m) {
         // A lone F6 or FC byte is not valid UTF-8, so the name is marked windows-1252. The body
         // is empty here, yet the Content-Type label follows the charset of the header values,
         // with 7bit as its encoding.
         m.AddRecipient(CMailAddress("J\xf6rg M\xfcller", "j@x"), RecipientKind::To);
         m.AddRecipient(CMailAddress("", "k@x"), RecipientKind::To);
         m.ReplyTo = CMailAddress("Fran\xe7oise", "f@x");
     },
     "From: \r\nTo: =?windows-1252?Q?J=F6rg_M=FCller?= <j@x>,k@x\r\nSubject: \r\nDate: <date>\r\n"
     "X-Mailer: Tavimere v1.3\r\nReply-To: =?windows-1252?Q?Fran=E7oise?= <f@x>\r\n"
     "Message-ID: <id>\r\n" +
         Labels("windows-1252", "7bit") + "\r\n"},
    {"a UTF-8 body", [](CMailMessage& m) { m.SetBody("caf\xc3\xa9\n"); },
     kEmptyStart + kTail + Labels("utf-8", "8bit") + "\r\n"},
    {"a body that is not UTF-8", [](CMailMessage& m) { m.SetBody("caf\xe9\n"); },
     kEmptyStart + kTail + Labels("windows-1252", "8bit") + "\r\n"},
    {"the body's text names the charset",
     [](CMailMessage& m) {
         // An encoded-word names its own charset, so the subject can be utf-8 while the label
         // describes the windows-1252 body.
         m.Subject = "caf\xc3\xa9";
         m.SetBody("caf\xe9");
     },
     "From: \r\nTo: \r\nSubject: =?utf-8?Q?caf=C3=A9?=\r\nDate: <date>\r\n" + kTail +
         Labels("windows-1252", "8bit") + "\r\n"},
    {"a body line of 998 octets goes as it is",
     [](CMailMessage& m) { m.SetBody(CString("a\n" + std::string(998, 'x') + "\nb")); },
     kEmptyStart + kTail + "\r\n"},
    {"a body line of 999 octets goes quoted-printable",
     [](CMailMessage& m) { m.SetBody(CString("a\n" + std::string(999, 'x') + "\nb")); },
     kEmptyStart + kTail + Labels("us-ascii", "quoted-printable") + "\r\n"},
    {"a line-initial dot counts: 998 typed, 999 stuffed",
     [](CMailMessage& m) { m.SetBody(CString("." + std::string(997, 'x'))); },
     kEmptyStart + kTail + Labels("us-ascii", "quoted-printable") + "\r\n"},
    {"a long line of UTF-8",
     [](CMailMessage& m) {
         std::string line;
         // 500 characters of two bytes each make 1000 octets, which is over the limit of 998
         // although the character count is not.
         for (int i = 0; i < 500; ++i) {
             line += "\xc3\xa9";
         }
         m.SetBody(CString(line));
     },
     kEmptyStart + kTail + Labels("utf-8", "quoted-printable") + "\r\n"},
    {"a subject line of exactly 998 octets is not folded",
     [](CMailMessage& m) {
         // "Subject: " has 9 octets, and 9 + 500 + 1 + 488 = 998, not counting the CR LF.
         m.Subject = CString(std::string(500, 'a') + " " + std::string(488, 'b'));
     },
     "From: \r\nTo: \r\nSubject: " + std::string(500, 'a') + " " + std::string(488, 'b') +
         "\r\nDate: <date>\r\n" + kTail + "\r\n"},
    {"a subject line of 999 octets folds at its blank",
     [](CMailMessage& m) {
         // One octet more than the row above. The blank is kept as the first character of the
         // continuation line, so unfolding restores the subject.
         m.Subject = CString(std::string(500, 'a') + " " + std::string(489, 'b'));
     },
     "From: \r\nTo: \r\nSubject: " + std::string(500, 'a') + "\r\n " + std::string(489, 'b') +
         "\r\nDate: <date>\r\n" + kTail + "\r\n"},
    // A value ends at a zero byte, as a C text does: the block stays well formed.
    {"an HTML body is always labelled text/html",
     [](CMailMessage& m) {
         // The same characters as plain text would get no labels; HTML needs them even in
         // US-ASCII.
         m.SetBody("<p>Hi</p>");
         m.BodyIsHtml = true;
     },
     kEmptyStart + kTail +
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=us-ascii\r\n"
         "Content-Transfer-Encoding: 7bit\r\n\r\n"},
    {"an 8-bit HTML body labelled 8bit as plain text is",
     [](CMailMessage& m) {
         m.SetBody("<p>K\xc3\xb6ln</p>");
         m.BodyIsHtml = true;
     },
     kEmptyStart + kTail +
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n"},
    {"an HTML alternative makes it multipart/alternative",
     [](CMailMessage& m) {
         // The 8-bit body leaves no charset or encoding in this block, which names just the
         // multipart type and its boundary.
         m.SetBody("Hi \xc3\xb6");
         m.SetHtmlAlternative("<p>Hi</p>");
     },
     kEmptyStart + kTail +
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
         "boundary=\"#ALTERNATIVE#\"\r\n\r\n"},
    {"an HTML alternative with attachments stays multipart/mixed",
     [](CMailMessage& m) {
         m.SetBody("Hi");
         m.SetHtmlAlternative("<p>Hi</p>");
         // With both present, the attachment decides the outer type.
         m.Attachments.Add(&gAttachment);
     },
     kEmptyStart + kTail +
         "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n"},
    {"zero byte ends a value", [](CMailMessage& m) { m.Subject = CString("a\0\r\nBcc: x@y", 12); },
     "From: \r\nTo: \r\nSubject: a\r\nDate: <date>\r\n" + kTail + "\r\n"},
    {"CR and LF in every value become blanks",
     [](CMailMessage& m) {
         // Each CR and each LF becomes one blank, so CR LF leaves two and the four in the subject
         // leave four. "Bcc:" therefore stays inside the From value and cannot start a header line
         // of its own.
         m.From = CMailAddress("", "f@x\r\nBcc: victim@y");
         m.AddRecipient(CMailAddress("A\rB", "a@x"), RecipientKind::To);
         m.AddRecipient(CMailAddress("C\nD", "c@x"), RecipientKind::Cc);
         m.Subject = "line\r\n\r\nbody";
         m.XMailer = "M\n";
         m.ReplyTo = CMailAddress("R\r", "r@x\n");
     },
     "From: f@x  Bcc: victim@y\r\nTo: A B <a@x>\r\nCc: C D <c@x>\r\nSubject: line    body\r\n"
     "Date: <date>\r\nX-Mailer: M \r\nReply-To: R  <r@x >\r\nMessage-ID: <id>\r\n\r\n"},
};

TEST(BuildHeader, Cases) {
    for (const HeaderCase& row : kHeaderCases) {
        SCOPED_TRACE(row.name);
        // A new message for each row, so that no setting carries over to the next.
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
        // The returned text is not needed, since the checks run inside. The instant is worked out
        // from the printed date and zone together: a zone text wrong by an hour would move it 3600
        // seconds, out of the range between the two clock readings.
        BuildChecked(message);
    }
}

// A class of our own can render the header its own way.
TEST(BuildHeader, IsVirtual) {
    struct Plain : CMailMessage {
        CString BuildHeader() const override { return "X: y\r\n\r\n"; }
    };
    Plain plain;
    // The call goes through a reference to the base, so only virtual dispatch can reach the
    // override.
    const CMailMessage& base = plain;
    EXPECT_EQ(base.BuildHeader(), "X: y\r\n\r\n");
}

// Many threads render headers at once, of one shared message and of their
// own; run under ThreadSanitizer this shows the date, zone and Message-ID
// paths share no unguarded state. No two headers get the same Message-ID.
TEST(BuildHeader, SafeFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    CMailMessage shared;
    shared.From = CMailAddress("Shared", "s@x");
    shared.ParseRecipients("a@x, b@y", RecipientKind::To);
    const std::string sharedWant =
        "From: Shared <s@x>\r\nTo: a@x,b@y\r\nSubject: \r\nDate: <date>\r\n"
        "X-Mailer: Tavimere v1.3\r\nMessage-ID: <id>\r\n\r\n";

    // One slot per thread, with the outer vectors sized before any thread starts. Each worker
    // writes to its own index only, so no lock is needed; an empty string means that the thread
    // found nothing wrong.
    std::vector<std::string> failures(kThreads);
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    const std::time_t before = std::time(nullptr);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it. The rest is captured by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, t] {
            CMailMessage own;
            // A subject with the thread's number would reveal text that leaked from another
            // thread's header.
            own.Subject.Format("thread %d", t);
            for (int i = 0; i < kCallsPerThread; ++i) {
                std::string a = shared.BuildHeader().Str();
                const std::string b = own.BuildHeader().Str();
                IdLine idA;
                IdLine idB;
                DateLine lineA;
                if (!FindIdLine(a, &idA) || !FindIdLine(b, &idB)) {
                    failures[t] = a + "\n" + b;
                    return;
                }
                // Recorded before the id in `a` gives way to the placeholder, for the count of
                // distinct ids at the end.
                ids[t].push_back(idA.id);
                ids[t].push_back(idB.id);
                a.replace(idA.start, idA.length, std::string("\r\n") + kIdPlaceholder);
                // The order matters: FindDateLine has to fill lineA before the replace uses it,
                // and it has to search after the id was replaced, or its position could be stale.
                // The replace edits `a` itself, so a failure text shows the placeholders.
                if (!FindDateLine(a, &lineA) ||
                    a.replace(lineA.start, lineA.length, kDatePlaceholder) != sharedWant ||
                    b.find("Subject: thread " + std::to_string(t) + "\r\n") == std::string::npos) {
                    failures[t] = a + "\n" + b;
                    return;
                }
            }
        });
    }
    // The results are read after all joins, when no worker can still be writing to them.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        distinct.insert(ids[t].begin(), ids[t].end());
    }
    // 8 threads * 200 calls * 2 headers = 3200 ids. A repeated id makes the set smaller, and so
    // does a thread that stopped early.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kCallsPerThread * 2));
    // The workers do not check the instant, the weekday or the id's domain; this last header of
    // the shared message goes through those checks. "s@x" is its From address, which the domain
    // rule needs.
    EXPECT_EQ(CheckedHeader(shared.BuildHeader(), before, std::time(nullptr), "s@x"), sharedWant);
}

}  // namespace

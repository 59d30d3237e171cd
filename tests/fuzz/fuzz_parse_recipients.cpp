// Fuzzes ParseRecipients on free text and BuildHeader on what it parsed.
// Input: the recipient text, then (after 0xFF bytes) the subject, the From
// address and the Reply-To name; the first byte picks the recipient list.
//
// Properties: a failed parse leaves ERROR_INVALID_DATA; every entry has a
// non-empty address, both texts trimmed and free of separators; no more
// entries than pieces; the header block is its fixed lines in order (then
// Message-ID and at most the three MIME lines), each ended by CR LF with no
// CR or LF inside a value, folded lines continuing with a blank, and the To,
// Cc and Subject lines, unfolded, hold exactly the parsed display texts and
// the subject unless they had to become encoded-words.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "message/mime_text.h"
#include "platform/last_error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool IsTrimmed(std::string_view text) {
    return text.empty() || (kWhiteSpace.find(text.front()) == std::string_view::npos &&
                            kWhiteSpace.find(text.back()) == std::string_view::npos);
}

std::vector<std::string_view> SplitFields(std::string_view text, size_t count) {
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        const size_t end = text.find('\xff');
        if (end == std::string_view::npos) {
            break;
        }
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    fields.push_back(text);
    fields.resize(count);
    return fields;
}

// A header value as the block must carry it: CR and LF made blanks, cut at a
// zero byte as the block's formatting cuts it.
std::string AsHeaderValue(std::string_view value) {
    std::string text(value.substr(0, value.find('\0')));
    for (char& ch : text) {
        if (ch == '\r' || ch == '\n') {
            ch = ' ';
        }
    }
    return text;
}

std::string JoinedDisplayTexts(const CMailMessage& message, RecipientKind kind) {
    std::string joined;
    for (int i = 0; i < message.GetRecipientCount(kind); ++i) {
        if (i > 0) {
            joined += ',';
        }
        joined += message.GetRecipient(i, kind).GetDisplayText().View();
    }
    return joined;
}

// A folded field's value with its folds undone: in an address list the blank
// a fold after a comma added goes with its CR LF; a fold before a blank
// leaves the blank.
std::string Unfolded(std::string_view value, bool addressList) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value.compare(i, 2, "\r\n") == 0) {
            i += (addressList && i > 0 && value[i - 1] == ',') ? 2 : 1;
            continue;
        }
        text += value[i];
    }
    return text;
}

// Whether any display name of the list becomes encoded-words (text outside
// US-ASCII), so that its line differs from the display texts.
bool HasEncodedName(const CMailMessage& message, RecipientKind kind) {
    for (int i = 0; i < message.GetRecipientCount(kind); ++i) {
        const std::string name = AsHeaderValue(message.GetRecipient(i, kind).FriendlyName.View());
        if (larkpost::HoldsEightBit(name)) {
            return true;
        }
    }
    return false;
}

void CheckHeader(const CMailMessage& message) {
    const std::string header(message.BuildHeader().View());
    FUZZ_CHECK(header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0,
               "header block does not end with an empty line");
    // Fields: a line and the continuation lines (starting with a blank) after it.
    std::vector<std::string_view> fields;
    std::string_view rest(header);
    rest.remove_suffix(2);  // the empty line
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos, "header line without CR LF");
        const std::string_view line = rest.substr(0, end);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos,
                   "CR or LF inside a header value");
        if (!line.empty() && line[0] == ' ') {
            FUZZ_CHECK(!fields.empty(), "continuation line first");
            FUZZ_CHECK(line.find_first_not_of(' ') != std::string_view::npos,
                       "continuation line of blanks only");
            fields.back() = std::string_view(
                fields.back().data(), static_cast<size_t>(line.end() - fields.back().data()));
        } else {
            fields.push_back(line);
        }
        rest.remove_prefix(end + 2);
    }
    // The Cc line is there when the Cc text is, even one a zero byte empties.
    const std::string ccText = JoinedDisplayTexts(message, RecipientKind::Cc);
    std::vector<std::string> names = {"From: ", "To: "};
    if (!ccText.empty()) {
        names.emplace_back("Cc: ");
    }
    for (const char* name : {"Subject: ", "Date: ", "X-Mailer: "}) {
        names.emplace_back(name);
    }
    if (!message.ReplyTo.EmailAddress.IsEmpty()) {
        names.emplace_back("Reply-To: ");
    }
    names.emplace_back("Message-ID: <");
    FUZZ_CHECK(fields.size() == names.size() || fields.size() == names.size() + 3,
               "header has other lines than its fixed ones");
    if (fields.size() > names.size()) {
        for (const char* name : {"MIME-Version: 1.0", "Content-Type: text/plain; charset=",
                                 "Content-Transfer-Encoding: "}) {
            names.emplace_back(name);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(fields[i].substr(0, names[i].size()) == names[i], "header line out of order");
    }
    if (!HasEncodedName(message, RecipientKind::To)) {
        FUZZ_CHECK(Unfolded(fields[1].substr(4), true) ==
                       AsHeaderValue(JoinedDisplayTexts(message, RecipientKind::To)),
                   "To line differs from the parsed recipients");
    }
    if (!ccText.empty() && !HasEncodedName(message, RecipientKind::Cc)) {
        FUZZ_CHECK(Unfolded(fields[2].substr(4), true) == AsHeaderValue(ccText),
                   "Cc line differs from the parsed recipients");
    }
    const std::string subject = AsHeaderValue(message.Subject.View());
    const std::string_view shown = fields[ccText.empty() ? 2 : 3].substr(9);
    // A subject with 8-bit text goes out in ASCII, its 8-bit words as
    // encoded-words; a 7-bit one as it is, folded at most, unless it is too
    // long for its line.
    const bool asItIs = Unfolded(shown, false) == subject;
    if (larkpost::HoldsEightBit(subject)) {
        FUZZ_CHECK(!larkpost::HoldsEightBit(shown) && shown.find("=?") != std::string_view::npos,
                   "an 8-bit Subject not encoded");
    } else {
        FUZZ_CHECK(asItIs || (subject.size() + 9 > larkpost::kMaxLineOctets &&
                              shown.find("=?") != std::string_view::npos),
                   "Subject line differs from the subject");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto kind = static_cast<RecipientKind>(data[0] % 3);
    const std::vector<std::string_view> fields =
        SplitFields(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 4);
    const std::string_view text = fields[0];

    CMailMessage message;
    SetLastError(0);
    const BOOL parsed = message.ParseRecipients(CString(text), kind);
    if (!parsed) {
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_DATA, "failed parse without code 13");
    }
    size_t pieces = 1;
    for (char ch : text) {
        pieces += ch == ',' || ch == ';' ? 1 : 0;
    }
    const int count = message.GetRecipientCount(kind);
    FUZZ_CHECK(static_cast<size_t>(count) <= pieces, "more entries than pieces");
    for (int i = 0; i < count; ++i) {
        const CMailAddress entry = message.GetRecipient(i, kind);
        const std::string_view address = entry.EmailAddress.View();
        const std::string_view name = entry.FriendlyName.View();
        FUZZ_CHECK(!address.empty(), "empty address listed");
        FUZZ_CHECK(IsTrimmed(address) && IsTrimmed(name), "untrimmed entry");
        FUZZ_CHECK(address.find_first_of(",;") == std::string_view::npos &&
                       name.find_first_of(",;<") == std::string_view::npos,
                   "separator inside an entry");
        FUZZ_CHECK(text.find(address) != std::string_view::npos, "address not taken from the text");
    }
    for (const RecipientKind other : {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc}) {
        if (other != kind) {
            FUZZ_CHECK(message.GetRecipientCount(other) == 0, "entry in another list");
        }
    }

    message.Subject = CString(fields[1]);
    message.From = CMailAddress(CString(), CString(fields[2]));
    message.ReplyTo = CMailAddress(CString(fields[3]), CString(fields[3].substr(0, 8)));
    CheckHeader(message);
    if (kind == RecipientKind::Bcc && count > 0) {
        // Bcc recipients never show: the To and Cc lines stay empty.
        const std::string header(message.BuildHeader().View());
        FUZZ_CHECK(header.find("\r\nTo: \r\n") != std::string::npos, "Bcc shown in the To line");
    }
    return 0;
}

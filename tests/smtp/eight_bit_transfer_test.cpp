// 8-bit text on the wire: a message whose body holds it asks a server greeted
// with HELO for EHLO, says BODY=8BITMIME where 8BITMIME is offered and goes
// quoted-printable (decoding to the typed text) where it is not or EHLO is
// refused; a 7-bit message keeps the HELO dialogue byte for byte; sessions
// that greeted with EHLO ask nothing more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "message/mime_text.h"
#include "platform/last_error.h"
#include "smtp/secure_session.h"
#include "tests/smtp/client_probe.h"
#include "tests/smtp/transfer_support.h"

namespace {

using namespace transfer_support;
using larkpost::test::kEndOfData;

// In a reply of several lines "250-" says that more follows and "250 " ends it. The first line
// only names the server, so the offer starts on the second.
constexpr char kEightBitMimeEhlo[] = "250-test\r\n250 8BITMIME\r\n";
// EHLO succeeds here, but SIZE is all it offers, which keeps "no 8BITMIME" apart from "EHLO
// refused".
constexpr char kPlainEhlo[] = "250-test\r\n250 SIZE 10240000\r\n";
constexpr char kPipeliningEightBitEhlo[] = "250-test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";

std::string EhloLine() {
    // Swaps the verb and keeps the rest: substr(4) drops "HELO" and leaves the space, the host
    // name and the CR LF, so both greetings name the same host.
    return "EHLO" + HeloLine().substr(4);
}

// Both envelopes fit only messages from a@x to the one recipient t@x, which each test here sets
// up. They differ in the BODY parameter alone.
const std::string kEnvelope = "MAIL FROM:<a@x>\r\nRCPT TO:<t@x>\r\nDATA\r\n";
const std::string kEightBitEnvelope = "MAIL FROM:<a@x> BODY=8BITMIME\r\nRCPT TO:<t@x>\r\nDATA\r\n";

// Quoted-printable back to its bytes; fails the test on a line over 76.
std::string DecodeQuotedPrintable(const std::string& text) {
    std::string out;
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A hard break is only measured here. Its CR and LF are then copied by the last branch, in
        // this pass and the next. Text after the last CR LF is not measured.
        if (text.compare(i, 2, "\r\n") == 0) {
            EXPECT_LE(i - lineStart, 76u) << text.substr(lineStart, i - lineStart);
            lineStart = i + 2;
        }
        // The "=" of a soft break counts towards the line, hence i + 1. With the line starting at
        // 0 and "=" at 75, the length is 76 and passes, and the next line starts at 78.
        if (text.compare(i, 3, "=\r\n") == 0) {
            EXPECT_LE(i + 1 - lineStart, 76u);
            i += 2;
            lineStart = i + 1;
        } else if (text[i] == '=') {
            // "=C3" gives 195, the byte C3. Two characters that do not start with a hex digit make
            // stoi throw, which also fails the test.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What a transfer sent, cut into its parts.
struct Sent {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string response;
    std::string opening;   // the greeting's HELO or EHLO and anything sent before MAIL
    std::string envelope;  // MAIL FROM to DATA
    std::string header;
    std::string body;  // as on the wire, before the end mark
};

Sent Transfer(const CMailMessage& message, bool greetWithEhlo, std::vector<PeerStep> script) {
    // The checks in this helper are EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    ScriptedSmtpPeer peer(std::move(script));
    EXPECT_TRUE(peer.Start());
    ClientProbe client;
    EXPECT_TRUE(greetWithEhlo ? client.Connect("127.0.0.1", peer.Port(), larkpost::SessionOptions{})
                              : client.Connect("127.0.0.1", peer.Port()));
    Sent sent;
    sent.ok = client.TransferMessage(message);
    // Error and response are taken before Disconnect, whose QUIT and its reply could replace them.
    sent.error = GetLastError();
    sent.response = client.GetLastCommandResponse().Str();
    client.Disconnect();
    EXPECT_TRUE(peer.WaitForEnd());
    EXPECT_TRUE(peer.Mismatches().empty());
    std::string all = peer.Received();
    const size_t mail = all.find("MAIL FROM:");
    // When no MAIL was sent, mail is npos and substr takes the whole stream, so the opening then
    // also holds the QUIT.
    sent.opening = all.substr(0, mail);
    if (mail == std::string::npos) {
        return sent;
    }
    const size_t data = all.find("DATA\r\n", mail) + 6;
    sent.envelope = all.substr(mail, data - mail);
    const size_t blank = all.find("\r\n\r\n", data);
    // The four bytes of the blank line stay with the header, so its last field still ends in CR LF
    // and can be matched as a full line.
    sent.header = all.substr(data, blank + 4 - data);
    // The CR LF before the dot belongs to the end mark and is left out of the body. A text ending
    // in a line break still keeps its own, as the client adds another before the dot.
    const size_t end = all.find("\r\n.\r\n", blank);
    sent.body = all.substr(blank + 4, end - blank - 4);
    return sent;
}

std::vector<PeerStep> Script(std::vector<PeerStep> opening, bool accept = true) {
    // The empty expectation lets the peer speak first: its 220 goes out before any command
    // arrives.
    std::vector<PeerStep> script = {{"", "220 ready\r\n"}};
    script.insert(script.end(), opening.begin(), opening.end());
    // Without acceptance the peer expects QUIT straight after the opening, for a transfer that
    // fails before MAIL.
    if (accept) {
        const std::vector<PeerStep> rows = Accepting(1);
        script.insert(script.end(), rows.begin(), rows.end());
    }
    script.push_back({"QUIT", "221 bye\r\n"});
    return script;
}

// The literal is split because a hex escape takes every hex digit that follows: "\x9f" directly
// before "e" would be read as "\x9fe".
const std::string kGerman =
    "Gr\xc3\xbc\xc3\x9f"
    "e aus K\xc3\xb6ln\n";
// A line of 200 octets, a blank before its end, a dot that begins a line.
const std::string kLongish = kGerman + std::string(100, 'x') + " " + [] {
    // std::string(n, ch) repeats one byte only, so the two-byte character is appended in a loop.
    // Each becomes six characters in quoted-printable, 300 for the fifty, so this line cannot go
    // out without soft breaks.
    std::string e;
    for (int i = 0; i < 50; ++i) {
        e += "\xc3\xa9";
    }
    return e;
}() + " \n.dot\n";

// Expects bare LF line ends, as the texts here have; a CR LF would come out as CR CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    return out;
}

// Each row runs twice, with the body stored and pointed to, and must give the same dialogue. The
// opening is compared whole, so one EHLO too many or too few fails the row.
TEST(EightBitTransfer, TheDialogueAndTheBodyFollowWhatTheServerOffers) {
    const std::string helo = HeloLine();
    const std::string ehlo = EhloLine();
    enum class Body { AsTyped, QuotedPrintable };
    struct Case {
        const char* name;
        std::string text;
        bool greetWithEhlo;
        std::vector<PeerStep> opening;
        std::string wantOpening;
        std::string wantEnvelope;
        const char* wantEncoding;  // the Content-Transfer-Encoding label; "" for none
        Body body;
    };
    // The offer matters only for text that 8BITMIME could carry: 1000 octets in a line exceed 998,
    // so that row asks for nothing. The pipelined row expects the same envelope bytes as the
    // unpipelined one; it checks their content and order, not how they were grouped.
    const Case kCases[] = {
        {"7-bit: the HELO dialogue as it always was",
         "Hello\n",
         false,
         {{"HELO *", "250 hello\r\n"}},
         helo,
         kEnvelope,
         "",
         Body::AsTyped},
        {"8-bit, 8BITMIME offered: BODY=8BITMIME, the text as it is",
         kGerman,
         false,
         {{"HELO *", "250 hello\r\n"}, {"EHLO *", kEightBitMimeEhlo}},
         helo + ehlo,
         kEightBitEnvelope,
         "8bit",
         Body::AsTyped},
        {"8-bit, 8BITMIME not offered: quoted-printable",
         kLongish,
         false,
         {{"HELO *", "250 hello\r\n"}, {"EHLO *", kPlainEhlo}},
         helo + ehlo,
         kEnvelope,
         "quoted-printable",
         Body::QuotedPrintable},
        {"8-bit, EHLO refused: HELO's session, quoted-printable",
         kLongish,
         false,
         {{"HELO *", "250 hello\r\n"}, {"EHLO *", "502 5.5.2 command not recognized\r\n"}},
         helo + ehlo,
         kEnvelope,
         "quoted-printable",
         Body::QuotedPrintable},
        {"8-bit with a line over 998: quoted-printable, no EHLO",
         kGerman + std::string(1000, 'y'),
         false,
         {{"HELO *", "250 hello\r\n"}},
         helo,
         kEnvelope,
         "quoted-printable",
         Body::QuotedPrintable},
        {"greeted with EHLO, 8BITMIME offered: nothing more asked",
         kGerman,
         true,
         {{"EHLO *", kEightBitMimeEhlo}},
         ehlo,
         kEightBitEnvelope,
         "8bit",
         Body::AsTyped},
        {"greeted with EHLO, no 8BITMIME: quoted-printable",
         kLongish,
         true,
         {{"EHLO *", kPlainEhlo}},
         ehlo,
         kEnvelope,
         "quoted-printable",
         Body::QuotedPrintable},
        {"EHLO refused at the greeting, then HELO: not asked again",
         kLongish,
         true,
         {{"EHLO *", "500 no\r\n"}, {"HELO *", "250 hello\r\n"}},
         ehlo + helo,
         kEnvelope,
         "quoted-printable",
         Body::QuotedPrintable},
        {"pipelined: BODY=8BITMIME within the group",
         kGerman,
         true,
         {{"EHLO *", kPipeliningEightBitEhlo}},
         ehlo,
         kEightBitEnvelope,
         "8bit",
         Body::AsTyped},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        for (const bool pointed : {false, true}) {
            SCOPED_TRACE(pointed ? "body pointed to" : "body stored");
            CMailMessage message;
            message.From = CMailAddress(CString(), CString("a@x"));
            AddTo(message, RecipientKind::To, "t@x");
            if (pointed) {
                // The message only points to the text, so row.text has to outlive the transfer.
                message.SetBodyReference(row.text);
            } else {
                message.SetBody(CString(row.text));
            }
            const Sent sent = Transfer(message, row.greetWithEhlo, Script(row.opening));
            EXPECT_TRUE(sent.ok) << sent.response;
            EXPECT_EQ(sent.opening, row.wantOpening);
            EXPECT_EQ(sent.envelope, row.wantEnvelope);
            const std::string label =
                std::string("Content-Transfer-Encoding: ") + row.wantEncoding + "\r\n";
            // An empty label means the field must be missing altogether, not merely have another
            // value.
            if (*row.wantEncoding == '\0') {
                EXPECT_EQ(sent.header.find("Content-Transfer-Encoding"), std::string::npos);
            } else {
                EXPECT_NE(sent.header.find(label), std::string::npos) << sent.header;
            }
            if (row.body == Body::AsTyped) {
                // A direct comparison works because no text sent as typed has a line starting with
                // a dot, which would be doubled on the wire.
                EXPECT_EQ(sent.body, WithCrLf(row.text));
            } else {
                EXPECT_FALSE(larkpost::HoldsEightBit(sent.body));
                // The ".dot" line of kLongish is what tests this: its dot has to travel as an
                // escape, or stuffing would add a second one.
                EXPECT_EQ(sent.body.find("\r\n."), std::string::npos);  // no dot to stuff
                EXPECT_EQ(DecodeQuotedPrintable(sent.body), WithCrLf(row.text));
            }
        }
    }
}

// A server that answers EHLO with neither 250 nor a refusal ends the session.
TEST(EightBitTransfer, AnEhloAnsweredOtherwiseFailsTheTransfer) {
    CMailMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t@x");
    message.SetBody(CString(kGerman));
    // 421 is neither success nor one of the refusals (500, 502) after which the table's transfers
    // go on with quoted-printable. No accepting rows are scripted, since MAIL must not come.
    const Sent sent =
        Transfer(message, false,
                 Script({{"HELO *", "250 hello\r\n"}, {"EHLO *", "421 4.3.2 closing\r\n"}}, false));
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(sent.response, "421 4.3.2 closing");
    // The QUIT shows up in the opening because no MAIL was sent to end it.
    EXPECT_EQ(sent.opening, HeloLine() + EhloLine() + "QUIT\r\n");
}

// A multipart message's parts have their own encodings: no EHLO for them.
TEST(EightBitTransfer, AMultipartMessageKeepsTheHeloDialogue) {
    CMailMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t@x");
    // The text is 8-bit on purpose: sent alone it would bring on an EHLO, so its absence is due to
    // the attachment.
    message.SetBody(CString(kGerman));
    const std::string encoded = "QUJD\r\n";
    CMailAttachment attachment;
    attachment.FileName = "a.bin";
    // EncodedData points into encoded, which must stay unchanged until the transfer is over.
    attachment.EncodedData = reinterpret_cast<const BYTE*>(encoded.data());
    attachment.EncodedSize = static_cast<LONG>(encoded.size());
    message.Attachments.Add(&attachment);
    const Sent sent = Transfer(message, false, Script({{"HELO *", "250 hello\r\n"}}));
    EXPECT_TRUE(sent.ok) << sent.response;
    EXPECT_EQ(sent.opening, HeloLine());
    // The plain envelope shows that BODY=8BITMIME is not claimed either, although the text part is
    // 8-bit.
    EXPECT_EQ(sent.envelope, kEnvelope);
}

}  // namespace

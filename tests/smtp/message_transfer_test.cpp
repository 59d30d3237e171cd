// One mail transaction against a scripted peer, compared byte for byte: the
// envelope order, the data stream, and each refusal with its code and text
// and what was not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "message/mime_text.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/smtp/client_probe.h"
#include "tests/smtp/transfer_support.h"

namespace {

using namespace transfer_support;

struct Delivery {
    const char* name;
    std::function<void(CMailMessage&)> fill;
    int recipients;
    std::string sent;
};

TEST(MessageTransfer, DeliversEachShapeByteForByte) {
    const std::vector<Delivery> kDeliveries = {
        {"To, Cc, Bcc in order, duplicates kept",
         [](CMailMessage& m) {
             m.From = CMailAddress(CString("Ann"), CString("a@x"));
             AddTo(m, RecipientKind::Bcc, "b@z");
             AddTo(m, RecipientKind::Cc, "t1@x");
             AddTo(m, RecipientKind::To, "t1@x");
             AddTo(m, RecipientKind::To, "t2@y");
             m.SetBody(CString("Hello\r\n.dot\r\nend"));
         },
         4,
         "MAIL FROM:<a@x>\r\nRCPT TO:<t1@x>\r\nRCPT TO:<t2@y>\r\nRCPT TO:<t1@x>\r\n"
         "RCPT TO:<b@z>\r\nDATA\r\n" +
             std::string(kHeader) + "Hello\r\n..dot\r\nend\r\n.\r\n"},
        {"empty sender",
         [](CMailMessage& m) {
             AddTo(m, RecipientKind::To, "t@x");
             m.SetBody(CString("x"));
         },
         1, "MAIL FROM:<>\r\nRCPT TO:<t@x>\r\nDATA\r\n" + std::string(kHeader) + "x\r\n.\r\n"},
        {"empty body",
         [](CMailMessage& m) {
             m.From = CMailAddress(CString(), CString("a@x"));
             AddTo(m, RecipientKind::To, "t@x");
         },
         1, "MAIL FROM:<a@x>\r\nRCPT TO:<t@x>\r\nDATA\r\n" + std::string(kHeader) + "\r\n.\r\n"},
        {"body ending in a line break",
         [](CMailMessage& m) {
             m.From = CMailAddress(CString(), CString("a@x"));
             AddTo(m, RecipientKind::To, "t@x");
             m.SetBody(CString("line\r\n"));
         },
         1,
         "MAIL FROM:<a@x>\r\nRCPT TO:<t@x>\r\nDATA\r\n" + std::string(kHeader) +
             "line\r\n\r\n.\r\n"},
        {"only Bcc recipients",
         [](CMailMessage& m) {
             m.From = CMailAddress(CString(), CString("a@x"));
             AddTo(m, RecipientKind::Bcc, "b1@z");
             AddTo(m, RecipientKind::Bcc, "b2@z");
             m.SetBody(CString("x"));
         },
         2,
         "MAIL FROM:<a@x>\r\nRCPT TO:<b1@z>\r\nRCPT TO:<b2@z>\r\nDATA\r\n" + std::string(kHeader) +
             "x\r\n.\r\n"},
    };
    for (const Delivery& row : kDeliveries) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        row.fill(message);
        const Outcome outcome = Deliver(message, Accepting(row.recipients));
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.response, "");
        EXPECT_EQ(outcome.sent, row.sent);
        EXPECT_EQ(message.headerCalls, 1);
    }
}

// Replaces the values of the Date and Message-ID lines, which the clock and
// the random source fill in.
std::string WithoutDate(std::string text) {
    for (const char* field : {"\r\nDate: ", "\r\nMessage-ID: "}) {
        const size_t at = text.find(field);
        if (at != std::string::npos) {
            const size_t end = text.find("\r\n", at + 2);
            text.replace(at, end - at, std::string(field) + "(now)");
        }
    }
    return text;
}

// A message filled as the form's Send fills one, with the real header block:
// the block goes out unchanged, then the stored body and the end mark.
TEST(MessageTransfer, AMessageFilledAsTheFormFillsOneIsDeliveredWhole) {
    CMailMessage message;
    message.From = CMailAddress(CString(), CString("Web Form <form@site.example>"));
    message.ParseRecipients(CString("Ann <ann@x.example>; bob@y.example"), RecipientKind::To);
    message.ParseRecipients(CString("carol@z.example"), RecipientKind::Cc);
    message.ParseRecipients(CString("dave@w.example"), RecipientKind::Bcc);
    message.Subject = "[form] Hello";
    message.SetBody(CString("First line\r\n.second line\r\n"));

    const Outcome outcome = Deliver(message, Accepting(4));
    EXPECT_TRUE(outcome.ok);
    const std::string envelope =
        "MAIL FROM:<Web Form <form@site.example>>\r\nRCPT TO:<ann@x.example>\r\n"
        "RCPT TO:<bob@y.example>\r\nRCPT TO:<carol@z.example>\r\n"
        "RCPT TO:<dave@w.example>\r\nDATA\r\n";
    EXPECT_EQ(WithoutDate(outcome.sent), WithoutDate(envelope + message.BuildHeader().Str() +
                                                     "First line\r\n..second line\r\n\r\n.\r\n"));
}

// Undoes quoted-printable: soft breaks go, "=XX" is that byte.
std::string DecodeQuotedPrintable(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "=\r\n") == 0) {
            i += 2;
        } else if (text[i] == '=' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A body with a line over 998 octets travels quoted-printable, in lines of at
// most 76 of which none begins with a dot; one at the bound goes as stored.
TEST(MessageTransfer, ABodyLineOverTheLimitGoesQuotedPrintable) {
    const std::string longLine = std::string(".").append(1200, 'x').append(" \xc3\xa9=");
    const std::string typed = "short\r\n" + longLine + "\r\n.\r\nend";
    FixedHeaderMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t1@x");
    message.SetBody(CString(typed));
    Outcome outcome = Deliver(message, Accepting(1));
    ASSERT_TRUE(outcome.ok);
    const std::string start =
        "MAIL FROM:<a@x>\r\nRCPT TO:<t1@x>\r\nDATA\r\n" + std::string(kHeader);
    ASSERT_EQ(outcome.sent.rfind(start, 0), 0u) << outcome.sent;
    ASSERT_EQ(outcome.sent.substr(outcome.sent.size() - 5), "\r\n.\r\n");
    const std::string body =
        outcome.sent.substr(start.size(), outcome.sent.size() - 5 - start.size());
    for (size_t at = 0; at <= body.size();) {
        const size_t end = std::min(body.find("\r\n", at), body.size());
        EXPECT_LE(end - at, 76u) << body.substr(at, end - at);
        EXPECT_NE(body[at], '.') << body.substr(at, end - at);
        at = end + 2;
    }
    EXPECT_EQ(DecodeQuotedPrintable(body), typed);

    FixedHeaderMessage atTheBound;
    atTheBound.From = CMailAddress(CString(), CString("a@x"));
    AddTo(atTheBound, RecipientKind::To, "t1@x");
    atTheBound.SetBody(CString(std::string(998, '=')));
    outcome = Deliver(atTheBound, Accepting(1));
    EXPECT_EQ(outcome.sent, start + std::string(998, '=') + "\r\n.\r\n");
}

struct Refusal {
    const char* name;
    std::vector<PeerStep> rows;
    DWORD error;
    std::string response;
    std::string sent;
};

// Each refused or missing reply ends the transfer with 22 and the reply's
// text; nothing after the refused command is sent.
TEST(MessageTransfer, EachRefusalStopsTheTransferWithItsText) {
    const std::string kMail = "MAIL FROM:<a@x>\r\n";
    const std::string kRcpt1 = "RCPT TO:<t1@x>\r\n";
    const std::string kRcpt2 = "RCPT TO:<t2@x>\r\n";
    const std::string kRcpt3 = "RCPT TO:<t3@x>\r\n";
    const std::string kEnvelope = kMail + kRcpt1 + kRcpt2 + kRcpt3;
    const PeerStep kOk = {"*", "250 ok\r\n"};
    const std::vector<Refusal> kRefusals = {
        {"MAIL refused", {{"MAIL*", "550 sender refused\r\n"}}, 22, "550 sender refused", kMail},
        {"second RCPT refused",
         {{"MAIL*", "250 ok\r\n"}, kOk, {"RCPT*", "550 no such user\r\n"}},
         22,
         "550 no such user",
         kMail + kRcpt1 + kRcpt2},
        {"RCPT answered 251",
         {{"MAIL*", "250 ok\r\n"}, {"RCPT*", "251 user not local\r\n"}},
         22,
         "251 user not local",
         kMail + kRcpt1},
        {"DATA refused",
         {kOk, kOk, kOk, kOk, {"DATA", "554 no data\r\n"}},
         22,
         "554 no data",
         kEnvelope + "DATA\r\n"},
        {"end of data refused",
         {kOk, kOk, kOk, kOk, {"DATA", "354 go\r\n"}, {".", "552 too big\r\n"}},
         22,
         "552 too big",
         kEnvelope + "DATA\r\n" + kHeader + "b\r\n.\r\n"},
        {"DATA answered 250",
         {kOk, kOk, kOk, kOk, {"DATA", "250 odd\r\n"}},
         22,
         "250 odd",
         kEnvelope + "DATA\r\n"},
        {"MAIL never answered", {{"MAIL*", "", PeerFault::Silence}}, 22, "", kMail},
        {"a partial reply, then silence", {{"MAIL*", "250 o", PeerFault::Silence}}, 22, "", kMail},
    };
    for (const Refusal& row : kRefusals) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        message.From = CMailAddress(CString(), CString("a@x"));
        AddTo(message, RecipientKind::To, "t1@x");
        AddTo(message, RecipientKind::To, "t2@x");
        AddTo(message, RecipientKind::To, "t3@x");
        message.SetBody(CString("b"));
        const Outcome outcome = Deliver(message, row.rows, 500);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, row.error);
        EXPECT_EQ(outcome.response, row.response);
        EXPECT_EQ(outcome.sent, row.sent);
    }
}

// An envelope address with CR alone, LF alone or CR LF is refused (13)
// before any byte of its command is written: in the sender, nothing is
// sent; in the second recipient, only the commands before it.
TEST(MessageTransfer, AnAddressWithALineBreakIsRefusedUnsent) {
    struct Case {
        const char* name;
        const char* sender;
        const char* second_recipient;
        std::string sent;
    };
    const std::string kBeforeSecond = "MAIL FROM:<a@x>\r\nRCPT TO:<t1@x>\r\n";
    const Case kCases[] = {
        {"CR alone in the sender", "a@x>\rRSET", "t2@x", ""},
        {"LF alone in the sender", "a@x>\nRSET", "t2@x", ""},
        {"CR LF in the sender", "a@x>\r\nRSET", "t2@x", ""},
        {"CR alone in a recipient", "a@x", "t2@x\rDATA", kBeforeSecond},
        {"LF alone in a recipient", "a@x", "t2@x\nDATA", kBeforeSecond},
        {"CR LF in a recipient", "a@x", "t2@x>\r\nDATA", kBeforeSecond},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        message.From = CMailAddress(CString(), CString(row.sender));
        AddTo(message, RecipientKind::To, "t1@x");
        AddTo(message, RecipientKind::Cc, row.second_recipient);
        const bool sender_refused = row.sent.empty();
        const Outcome outcome = Deliver(
            message, sender_refused
                         ? std::vector<PeerStep>{}
                         : std::vector<PeerStep>{{"MAIL*", "250 ok\r\n"}, {"RCPT*", "250 ok\r\n"}});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 13u);
        EXPECT_EQ(outcome.response, "");
        EXPECT_EQ(outcome.sent, row.sent);
    }
}

TEST(MessageTransfer, ANeverConnectedClientFailsAtItsFirstSend) {
    FixedHeaderMessage message;
    AddTo(message, RecipientKind::To, "t@x");
    CMailClient client;
    EXPECT_FALSE(client.TransferMessage(message));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
}

// A body the message only points to (as the form's Send does) goes out as the
// same bytes as the body stored by SetBody: plain, dot-stuffed, with bare line
// ends, larger than one piece of the data stream, quoted-printable, 8-bit,
// and as the text part of a multipart body. The large one takes seventy
// pieces, most of them filling up in the middle of a line.
TEST(MessageTransfer, ABodyPointedToGoesOutAsTheStoredOne) {
    // Long lines, so that a piece mostly fills up in the middle of one.
    std::string large;
    for (size_t n = 0; large.size() < 70 * larkpost::kDataChunkBytes; ++n) {
        large.append(".").append(900 + n % 90, static_cast<char>('a' + n % 26)).append("\n");
    }
    const std::string kEncoded = "QUJD\r\n";
    CMailAttachment attachment;
    attachment.Title = "A";
    attachment.FileName = "a.bin";
    attachment.EncodedData = reinterpret_cast<const BYTE*>(kEncoded.data());
    attachment.EncodedSize = static_cast<LONG>(kEncoded.size());
    struct Case {
        const char* name;
        std::string body;
        bool multipart;
    };
    const Case kCases[] = {
        {"plain", "Hello\r\nworld", false},
        {"dots and bare line ends", ".\n.x\r.\r\n..", false},
        {"larger than a piece", large, false},
        {"larger than a piece, as a text part", large, true},
        {"a line over the limit", std::string(1500, 'y') + "\n.end ", false},
        {"8-bit", "caf\xC3\xA9\n", false},
        {"text part of a multipart body", ".Hi = there\n.", true},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::string sent[2];
        for (const bool pointed : {false, true}) {
            FixedHeaderMessage message;
            message.From = CMailAddress(CString(), CString("a@x"));
            AddTo(message, RecipientKind::To, "t@x");
            if (pointed) {
                message.SetBodyReference(row.body);
            } else {
                message.SetBody(CString(std::string_view(row.body)));
            }
            if (row.multipart) {
                message.Attachments.Add(&attachment);
            }
            // 8-bit text asks for EHLO; a server that offers 8BITMIME takes it as it is.
            std::vector<PeerStep> rows = Accepting(1);
            if (larkpost::HoldsEightBit(row.body) && !row.multipart) {
                rows.insert(rows.begin(), {"EHLO *", "250-test\r\n250 8BITMIME\r\n"});
            }
            const Outcome outcome = Deliver(message, rows);
            EXPECT_TRUE(outcome.ok);
            sent[pointed ? 1 : 0] = outcome.sent;
        }
        EXPECT_EQ(sent[1].size(), sent[0].size());
        EXPECT_TRUE(sent[1] == sent[0]);
    }
}

}  // namespace

// One mail transaction against a scripted peer, compared byte for byte: the
// envelope order, the data stream in both shapes, each refusal with its code
// and text and what was not sent, and a multipart stream read back by a real
// MIME parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;

constexpr char kHeader[] = "From: a@x\r\nTo: t1@x\r\nSubject: s\r\n\r\n";

// A message with a header of its own, so that the stream can be compared
// byte for byte; counts how often the transfer asks for it.
class FixedHeaderMessage : public CMailMessage {
  public:
    CString BuildHeader() const override {
        ++headerCalls;
        return CString(kHeader);
    }
    mutable int headerCalls = 0;
};

void AddTo(CMailMessage& message, RecipientKind kind, const char* address) {
    message.AddRecipient(CMailAddress(CString(), CString(address)), kind);
}

// Greeting and HELO, the rows in between, and QUIT.
std::vector<PeerStep> Conversation(std::vector<PeerStep> rows) {
    std::vector<PeerStep> script = {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}};
    script.insert(script.end(), rows.begin(), rows.end());
    script.push_back({"QUIT", "221 bye\r\n"});
    return script;
}

// Rows that accept a transaction with `recipients` recipients.
std::vector<PeerStep> Accepting(int recipients) {
    std::vector<PeerStep> rows = {{"MAIL FROM:*", "250 sender ok\r\n"}};
    for (int i = 0; i < recipients; ++i) {
        rows.push_back({"RCPT TO:*", "250 recipient ok\r\n"});
    }
    rows.push_back({"DATA", "354 go ahead\r\n"});
    rows.push_back({larkpost::test::kEndOfData, "250 queued\r\n"});
    return rows;
}

struct Outcome {
    BOOL ok;
    DWORD error;
    std::string response;
    std::string sent;  // between HELO and QUIT
};

// Connects, transfers, reads the code and the text at once, disconnects, and
// returns what the peer received between HELO and QUIT.
Outcome Deliver(const CMailMessage& message, std::vector<PeerStep> rows, DWORD timeout = 2000) {
    ScriptedSmtpPeer peer(Conversation(std::move(rows)));
    EXPECT_TRUE(peer.Start());
    ClientProbe client;
    client.SetReplyTimeout(timeout);
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    Outcome outcome;
    outcome.ok = client.TransferMessage(message);
    outcome.error = GetLastError();
    outcome.response = client.GetLastCommandResponse().Str();
    client.Disconnect();
    EXPECT_TRUE(peer.WaitForEnd());
    std::string all = peer.Received();
    const std::string helo = HeloLine();
    EXPECT_EQ(all.substr(0, helo.size()), helo);
    all.erase(0, helo.size());
    if (all.size() >= 6 && all.compare(all.size() - 6, 6, "QUIT\r\n") == 0) {
        all.erase(all.size() - 6);
    } else {
        ADD_FAILURE() << "no QUIT at the end: " << all;
    }
    outcome.sent = all;
    return outcome;
}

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

// Replaces the value of the Date line, which the clock fills in.
std::string WithoutDate(std::string text) {
    const size_t at = text.find("\r\nDate: ");
    if (at != std::string::npos) {
        const size_t end = text.find("\r\n", at + 2);
        text.replace(at, end - at, "\r\nDate: (now)");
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

// An envelope address with CR or LF is refused before any byte of its
// command is written.
TEST(MessageTransfer, AnAddressWithALineBreakIsRefusedUnsent) {
    {
        SCOPED_TRACE("sender");
        FixedHeaderMessage message;
        message.From = CMailAddress(CString(), CString("a@x>\r\nRSET"));
        AddTo(message, RecipientKind::To, "t1@x");
        const Outcome outcome = Deliver(message, {});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 13u);
        EXPECT_EQ(outcome.response, "");
        EXPECT_EQ(outcome.sent, "");
    }
    {
        SCOPED_TRACE("second recipient");
        FixedHeaderMessage message;
        message.From = CMailAddress(CString(), CString("a@x"));
        AddTo(message, RecipientKind::To, "t1@x");
        AddTo(message, RecipientKind::Cc, "t2@x\nDATA");
        const Outcome outcome =
            Deliver(message, {{"MAIL*", "250 ok\r\n"}, {"RCPT*", "250 ok\r\n"}});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 13u);
        EXPECT_EQ(outcome.sent, "MAIL FROM:<a@x>\r\nRCPT TO:<t1@x>\r\n");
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

// With attachments: the text part opening, the body in quoted-printable with
// no line beginning with a dot, each part header with its bytes (none for an
// empty record), and the closing delimiter.
TEST(MessageTransfer, MultipartStreamByteForByte) {
    FixedHeaderMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t@x");
    message.SetBody(CString(".Hi = there\r\n."));
    const std::string kEncoded = "QUJD\r\n";
    CMailAttachment filled;
    filled.Title = "A";
    filled.FileName = "a.bin";
    filled.EncodedData = reinterpret_cast<const BYTE*>(kEncoded.data());
    filled.EncodedSize = static_cast<LONG>(kEncoded.size());
    CMailAttachment empty;
    empty.Title = "E";
    empty.FileName = "e.txt";
    message.Attachments.Add(&filled);
    message.Attachments.Add(&empty);

    const Outcome outcome = Deliver(message, Accepting(1));
    EXPECT_TRUE(outcome.ok);
    const std::string kPart =
        "\r\n\r\n--#BOUNDARY#\r\nContent-Type: application/octet-stream; name=%s\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
        "filename=%s\r\n\r\n";
    auto part = [&](const char* title, const char* file) {
        std::string text = kPart;
        text.replace(text.find("%s"), 2, title);
        text.replace(text.find("%s"), 2, file);
        return text;
    };
    EXPECT_EQ(outcome.sent, "MAIL FROM:<a@x>\r\nRCPT TO:<t@x>\r\nDATA\r\n" + std::string(kHeader) +
                                "\r\n--#BOUNDARY#\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                "=2EHi =3D there\r\n=2E" +
                                part("A", "a.bin") + kEncoded + part("E", "e.txt") +
                                "\r\n--#BOUNDARY#--\r\n.\r\n");
}

#if defined(LARKPOST_PYTHON) && defined(LARKPOST_MIME_CHECK)
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stream as the message model composes it, with one attachment, read
// back by Python's email package: the text decodes to the typed text and the
// attachment to its bytes.
TEST(MessageTransfer, MultipartStreamDecodesToTheOriginalBytes) {
    if (!std::filesystem::exists(LARKPOST_PYTHON)) {
        GTEST_SKIP() << LARKPOST_PYTHON << " is not installed";
    }
    std::string typed = ".starts with a dot\r\n.\r\n..two\r\n";
    typed += std::string(75, 'x') + ".after a soft break\r\n";
    typed += std::string(300, 'y') + "\r\n";
    typed += "trailing blanks   \r\ntab\t\r\nequals = sign\r\n";
    typed += "caf\xC3\xA9 \xFF\x80 and a NUL ";
    typed += '\0';
    typed += "\r\n.\r\nlast line without a break.";
    std::string raw;
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            raw += static_cast<char>(byte);
        }
    }
    raw += "..\r\n.";

    CMailMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t@x");
    message.Subject = "attachment";
    message.SetBody(CString(std::string_view(typed)));
    auto attachment =
        larkpost::CreateAttachment(CString("data"), CString("data.bin"), raw.data(), raw.size());
    ASSERT_NE(attachment, nullptr);
    message.Attachments.Add(attachment.get());

    const Outcome outcome = Deliver(message, Accepting(1));
    ASSERT_TRUE(outcome.ok);
    const std::string kDataCommand = "DATA\r\n";
    const size_t at = outcome.sent.find(kDataCommand);
    ASSERT_NE(at, std::string::npos);
    const std::string stream = outcome.sent.substr(at + kDataCommand.size());

    const auto dir =
        std::filesystem::temp_directory_path() / ("larkpost-mime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    WriteFile(dir / "stream", stream);
    WriteFile(dir / "text", typed);
    WriteFile(dir / "attachment", raw);
    const std::string command = std::string(LARKPOST_PYTHON) + " " + LARKPOST_MIME_CHECK + " " +
                                (dir / "stream").string() + " " + (dir / "text").string() + " " +
                                (dir / "attachment").string() + " data.bin 2>&1";
    std::string report;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) {
        report.append(chunk, n);
    }
    const int status = pclose(pipe);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << report;
}
#endif

}  // namespace

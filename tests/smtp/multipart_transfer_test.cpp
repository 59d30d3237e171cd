// The multipart data stream: its layout byte for byte (with an HTML
// alternative too), and the stream the
// message model composes read back by a real MIME parser (Python's email
// package), proving the quoted-printable text and the base64 attachment
// decode to the original bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "smtp/mail_client.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/smtp/client_probe.h"
#include "tests/smtp/transfer_support.h"

namespace {

using namespace transfer_support;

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

// With an HTML alternative or an HTML body: the alternative's two parts,
// the text first, each quoted-printable, alone or as the first part of the
// mixed body before the attachments; an HTML body alone as the first part.
TEST(MessageTransfer, AlternativeStreamByteForByte) {
    const std::string kEncoded = "QUJD\r\n";
    const std::string kAttachment =
        "\r\n\r\n--#BOUNDARY#\r\nContent-Type: application/octet-stream; name=A\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
        "filename=a.bin\r\n\r\n" +
        kEncoded;
    const std::string kAlternative =
        "\r\n--#ALTERNATIVE#\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "=2EK=C3=B6ln\r\n"
        "\r\n--#ALTERNATIVE#\r\nContent-Type: text/html; charset=us-ascii\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "<p a=3D\"1\">\r\n=2E</p>"
        "\r\n--#ALTERNATIVE#--";
    const struct {
        const char* name;
        bool text;
        bool html;
        bool attachment;
        std::string body;  // after the header
    } kRows[] = {
        {"text and HTML", true, true, false, kAlternative},
        {"text and HTML with an attachment", true, true, true,
         "\r\n--#BOUNDARY#\r\nContent-Type: multipart/alternative; "
         "boundary=\"#ALTERNATIVE#\"\r\n" +
             kAlternative + kAttachment + "\r\n--#BOUNDARY#--"},
        {"HTML alone with an attachment", false, true, true,
         "\r\n--#BOUNDARY#\r\nContent-Type: text/html; charset=us-ascii\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p a=3D\"1\">\r\n=2E</p>" +
             kAttachment + "\r\n--#BOUNDARY#--"},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        message.From = CMailAddress(CString(), CString("a@x"));
        AddTo(message, RecipientKind::To, "t@x");
        if (row.text) {
            message.SetBody(".K\xc3\xb6ln\n");
            message.SetHtmlAlternative("<p a=\"1\">\n.</p>");
        } else {
            message.SetBody("<p a=\"1\">\n.</p>");
            message.BodyIsHtml = true;
        }
        CMailAttachment filled;
        filled.Title = "A";
        filled.FileName = "a.bin";
        filled.EncodedData = reinterpret_cast<const BYTE*>(kEncoded.data());
        filled.EncodedSize = static_cast<LONG>(kEncoded.size());
        if (row.attachment) {
            message.Attachments.Add(&filled);
        }
        EXPECT_FALSE(message.NeedsEightBitTransport());
        const Outcome outcome = Deliver(message, Accepting(1));
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.sent, "MAIL FROM:<a@x>\r\nRCPT TO:<t@x>\r\nDATA\r\n" +
                                    std::string(kHeader) + row.body + "\r\n.\r\n");
    }
}

// The spool's stored text of a mail with an HTML alternative: the same
// parts, 8-bit text in them quoted-printable, so any relay takes it as it is.
TEST(MessageTransfer, StoredTextOfAnAlternativeHoldsNoEightBitByte) {
    CMailMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t@x");
    message.SetBody(
        "Gr\xc3\xbc\xc3\x9f"
        "e\n");
    message.SetHtmlAlternative(
        "<p>Gr\xc3\xbc\xc3\x9f"
        "e</p>\n");
    std::string stored;
    ASSERT_TRUE(larkpost::RenderStoredText(message, &stored));
    EXPECT_EQ(std::find_if(stored.begin(), stored.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
              stored.end());
    EXPECT_NE(stored.find("Content-Type: multipart/alternative; boundary=\"#ALTERNATIVE#\"\r\n"),
              std::string::npos);
    EXPECT_NE(stored.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                          "quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n"),
              std::string::npos)
        << stored;
    EXPECT_NE(
        stored.find("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                    "quoted-printable\r\n\r\n<p>Gr=C3=BC=C3=9Fe</p>\r\n\r\n--#ALTERNATIVE#--"),
        std::string::npos)
        << stored;
}

#if defined(LARKPOST_PYTHON) && defined(LARKPOST_MIME_CHECK)
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stream as the message model composes it, with one attachment, read
// back by Python's email package: the text decodes to the typed text and the
// attachment to its bytes, under its name and type. A row types the fixed
// boundary into the text, which then goes under a boundary of its own, and
// names its file in UTF-8, too long for one line.
TEST(MessageTransfer, MultipartStreamDecodesToTheOriginalBytes) {
    if (!std::filesystem::exists(LARKPOST_PYTHON)) {
        LARKPOST_CANNOT_RUN(LARKPOST_PYTHON " is not installed");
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
    std::string longName;
    for (int i = 0; i < 40; ++i) {
        longName += "\xD0\x9F\xC3\xBC ";  // "Пü "
    }
    longName += "\xE2\x98\x95.txt";  // a cup of coffee

    const struct {
        const char* name;
        std::string text;
        std::string fileName;
        const char* type;
        const char* shownType;
        bool fixedBoundary;
    } kRows[] = {
        {"as typed", typed, "data.bin", "", "application/octet-stream", true},
        {"the fixed boundary typed, a long UTF-8 name",
         "--#BOUNDARY#\r\n" + typed + "\r\n--#BOUNDARY#--\r\n", longName, "text/plain",
         "text/plain", false},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.From = CMailAddress(CString(), CString("a@x"));
        AddTo(message, RecipientKind::To, "t@x");
        message.Subject = "attachment";
        message.SetBody(CString(std::string_view(row.text)));
        auto attachment = larkpost::CreateAttachment(
            CString("data"), CString(std::string_view(row.fileName)), raw.data(), raw.size());
        ASSERT_NE(attachment, nullptr);
        attachment->Title = attachment->FileName;
        attachment->ContentType = row.type;
        message.Attachments.Add(attachment.get());

        const Outcome outcome = Deliver(message, Accepting(1));
        ASSERT_TRUE(outcome.ok);
        const std::string kDataCommand = "DATA\r\n";
        const size_t at = outcome.sent.find(kDataCommand);
        ASSERT_NE(at, std::string::npos);
        const std::string stream = outcome.sent.substr(at + kDataCommand.size());
        EXPECT_EQ(stream.find("boundary=\"#BOUNDARY#\"") != std::string::npos, row.fixedBoundary);

        const auto dir = std::filesystem::temp_directory_path() /
                         ("larkpost-mime-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        WriteFile(dir / "stream", stream);
        WriteFile(dir / "text", row.text);
        WriteFile(dir / "attachment", raw);
        WriteFile(dir / "name", row.fileName);
        const std::string command = std::string(LARKPOST_PYTHON) + " " + LARKPOST_MIME_CHECK + " " +
                                    (dir / "stream").string() + " " + (dir / "text").string() +
                                    " " + (dir / "attachment").string() + " " +
                                    (dir / "name").string() + " " + row.shownType + " 2>&1";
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
}
#endif

}  // namespace

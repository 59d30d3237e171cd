// The data stream after DATA's 354: the header block, the body (as stored,
// prepared on its way from the text a message points to, or quoted-printable
// when a line is over the limit or it holds 8-bit text the server did not
// offer 8BITMIME for; a multipart body with its parts as
// message/mime_parts renders them) and the end-of-data mark, written through
// one bounded buffer: a small message leaves in one write, a large one in
// pieces of kDataChunkBytes.
#include <algorithm>
#include <memory>
#include <string>

#include "message/body_text.h"
#include "message/chunk_writer.h"
#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "message/mime_parts.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_client.h"
#include "smtp/quoted_printable.h"

namespace {

constexpr char kEndOfData[] = "\r\n.\r\n";

// Writes to the socket, each piece at once, so that the server reads the
// start of a large message while the rest is prepared.
class SocketWriter : public larkpost::ChunkWriter {
  public:
    SocketWriter(CMailSocket& socket, char* buffer, size_t size)
        : ChunkWriter(buffer, size), m_socket(socket) {}

  protected:
    bool Deliver(const char* data, size_t length) override {
        return m_socket.SendBytes(data, static_cast<int>(length)) != FALSE;
    }

  private:
    CMailSocket& m_socket;
};

// The text part of a body: the stored body or the referenced text, as it
// is or quoted-printable.
void WriteBody(const CMailMessage& message, bool quotedPrintable, larkpost::ChunkWriter& out) {
    const std::string_view reference = message.GetBodyReference();
    const larkpost::BodyForm form = message.GetBodyReferenceForm();
    if (!reference.empty()) {
        if (quotedPrintable) {
            larkpost::WriteTextPart(reference, out, form);
        } else {
            larkpost::WritePreparedBody(reference, out, form);
        }
    } else if (quotedPrintable) {
        out.Put(larkpost::EncodeTextPart(message.Body.View()));
    } else {
        out.Put(message.Body.View());
    }
}

// Room for the whole stream of a small message, at most kDataChunkBytes: a
// prepared body is at most twice its text (its typed text, which decoding
// never makes longer).
size_t BufferSizeFor(const CMailMessage& message, size_t headerLength) {
    const std::string_view reference = message.GetBodyReference();
    const size_t body = reference.empty() ? message.Body.View().size() : 2 * reference.size();
    return std::min(larkpost::kDataChunkBytes, headerLength + body + sizeof kEndOfData);
}

// The body's part of a multipart mail: its text (text/plain or text/html),
// or, with an HTML alternative, the multipart/alternative body of both
// (the text first) within `boundary` when it is part of a mixed one.
void WriteTextParts(const CMailMessage& message, std::string_view boundary,
                    larkpost::ChunkWriter& out) {
    if (!message.HasHtmlAlternative()) {
        out.Put(larkpost::TextPartOpening(boundary, message.Body.View(),
                                          message.BodyIsHtml ? "html" : "plain"));
        WriteBody(message, true, out);
        return;
    }
    const std::string alternative = larkpost::AlternativeBoundary(message);
    if (!boundary.empty()) {
        out.Put(larkpost::AlternativePartOpening(boundary, alternative));
    }
    out.Put(larkpost::TextPartOpening(alternative, message.Body.View()));
    WriteBody(message, true, out);
    out.Put(larkpost::TextPartOpening(alternative, message.HtmlAlternative().View(), "html"));
    out.Put(larkpost::EncodeTextPart(message.HtmlAlternative().View()));
    out.Put(larkpost::ClosingDelimiter(alternative));
}

}  // namespace

bool larkpost::WriteMessageData(const CMailMessage& message, const CString& header, bool sevenBit,
                                ChunkWriter& out) {
    const bool mixed = message.Attachments.GetSize() > 0;
    out.Put(header.View());
    if (!mixed && !message.HasHtmlAlternative()) {
        WriteBody(message, sevenBit || message.BodyNeedsQuotedPrintable(), out);
        return true;
    }
    if (!mixed) {
        WriteTextParts(message, "", out);
        return true;
    }
    // The boundary the header named: the fixed one unless the text holds it.
    const std::string boundary = larkpost::MultipartBoundary(message);
    WriteTextParts(message, boundary, out);
    for (INT_PTR index = 0; index < message.Attachments.GetSize(); ++index) {
        const CMailAttachment* attachment = message.Attachments[index];
        if (attachment == nullptr) {
            continue;
        }
        out.Put(larkpost::AttachmentPartHeader(*attachment, boundary));
        if (attachment->EncodedSize < 0 ||
            (attachment->EncodedData == nullptr && attachment->EncodedSize > 0)) {
            // A record that does not say where its bytes are: refused as
            // the socket refuses such a send.
            WSASetLastError(attachment->EncodedSize < 0 ? WSAEINVAL : WSAEFAULT);
            return false;
        }
        out.Put(reinterpret_cast<const char*>(attachment->EncodedData),
                static_cast<size_t>(attachment->EncodedSize));
    }
    out.Put(larkpost::ClosingDelimiter(boundary));
    return true;
}

bool larkpost::RenderStoredText(const CMailMessage& message, std::string* text) {
    message.PrepareBody();
    text->clear();
    StringChunkWriter out(text);
    const bool sevenBit = message.NeedsEightBitTransport();
    const CString header = sevenBit ? message.BuildSevenBitHeader() : message.BuildHeader();
    return WriteMessageData(message, header, sevenBit, out);
}

BOOL CMailClient::SendMessageText(const CMailMessage& message) {
    size_t size = larkpost::kDataChunkBytes;
    // 8-bit text the server did not say it takes goes quoted-printable.
    const bool sevenBit = message.NeedsEightBitTransport() && !Extensions.Has("8BITMIME");
    CString header;
    if (StoredText != nullptr) {
        size = std::min(size, StoredText->size() + sizeof kEndOfData);
    } else {
        header = sevenBit ? message.BuildSevenBitHeader() : message.BuildHeader();
        if (message.Attachments.GetSize() == 0 && !message.HasHtmlAlternative()) {
            size = BufferSizeFor(message, static_cast<size_t>(header.GetLength()));
        }
    }
    const std::unique_ptr<char[]> buffer(new char[size]);
    SocketWriter out(Socket, buffer.get(), size);
    if (StoredText != nullptr) {
        out.Put(*StoredText);
    } else if (!larkpost::WriteMessageData(message, header, sevenBit, out)) {
        return FALSE;
    }
    out.Put(kEndOfData, sizeof kEndOfData - 1);
    if (!out.Flush()) {
        return FALSE;  // the send's own code is in the last-error value
    }
    if (!ExpectReply(250)) {
        SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    // A reply after the final one: which of them answered the data is not
    // known, so the mail is not reported delivered.
    return !UnaskedReplyArrived(true);
}

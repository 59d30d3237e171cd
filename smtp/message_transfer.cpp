// The mail transaction over an open connection: the envelope, the data stream
// (header block, body as stored or quoted-printable when a line is over the
// limit, or multipart body with its parts as message/mime_parts renders them) and the end-of-data
// mark, each command's reply judged before anything else is written.
#include <string>

#include "message/mail_address.h"
#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "message/mime_parts.h"
#include "message/mime_text.h"
#include "platform/last_error.h"
#include "smtp/mail_client.h"
#include "smtp/quoted_printable.h"

namespace {

constexpr char kEndOfData[] = "\r\n.\r\n";

// An envelope address must not end its command line early or add lines.
bool HoldsLineBreak(const CString& address) {
    return address.FindOneOf("\r\n") >= 0;
}

constexpr RecipientKind kEnvelopeOrder[] = {RecipientKind::To, RecipientKind::Cc,
                                            RecipientKind::Bcc};

}  // namespace

BOOL CMailClient::SendCommand(const CString& command, int expected) {
    if (!Socket.SendBytes(command.GetString(), command.GetLength())) {
        return FALSE;
    }
    if (!ExpectReply(expected)) {
        SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    return TRUE;
}

BOOL CMailClient::SendRecipient(const CMailAddress& address) {
    if (HoldsLineBreak(address.EmailAddress)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    CString command;
    command.Format("RCPT TO:<%s>\r\n", address.EmailAddress.GetString());
    return SendCommand(command, 250);
}

BOOL CMailClient::TransferMessage(const CMailMessage& message) {
    if (HoldsLineBreak(message.From.EmailAddress)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    CString command;
    command.Format("MAIL FROM:<%s>\r\n", message.From.EmailAddress.GetString());
    if (!SendCommand(command, 250)) {
        return FALSE;
    }
    for (const RecipientKind kind : kEnvelopeOrder) {
        for (int index = 0; index < message.GetRecipientCount(kind); ++index) {
            if (!SendRecipient(message.GetRecipient(index, kind))) {
                return FALSE;
            }
        }
    }
    if (!SendCommand(CString("DATA\r\n"), 354)) {
        return FALSE;
    }

    // The data stream gets one reply, after its end mark; its pieces are held
    // back by the kernel until that last one so that they travel together.
    constexpr BOOL kMore = TRUE;
    const CString header = message.BuildHeader();
    if (!Socket.SendBytes(header.GetString(), header.GetLength(), kMore)) {
        return FALSE;
    }
    const bool multipart = message.Attachments.GetSize() > 0;
    if (!multipart && !larkpost::NeedsQuotedPrintable(message.Body.View())) {
        if (!Socket.SendBytes(message.Body.GetString(), message.Body.GetLength(), kMore)) {
            return FALSE;
        }
    } else if (!multipart) {
        // A line over the limit: the header announced quoted-printable.
        const std::string text = larkpost::EncodeTextPart(message.Body.View());
        if (!Socket.SendBytes(text.data(), static_cast<int>(text.size()), kMore)) {
            return FALSE;
        }
    } else {
        // The boundary the header named: the fixed one unless the text holds it.
        const std::string boundary = larkpost::MultipartBoundary(message);
        const std::string opening = larkpost::TextPartOpening(boundary, message.Body.View());
        const std::string text = larkpost::EncodeTextPart(message.Body.View());
        if (!Socket.SendBytes(opening.data(), static_cast<int>(opening.size()), kMore) ||
            !Socket.SendBytes(text.data(), static_cast<int>(text.size()), kMore)) {
            return FALSE;
        }
        for (INT_PTR index = 0; index < message.Attachments.GetSize(); ++index) {
            const CMailAttachment* attachment = message.Attachments[index];
            if (attachment == nullptr) {
                continue;
            }
            const std::string partHeader = larkpost::AttachmentPartHeader(*attachment, boundary);
            if (!Socket.SendBytes(partHeader.data(), static_cast<int>(partHeader.size()), kMore) ||
                !Socket.SendBytes(attachment->EncodedData, attachment->EncodedSize, kMore)) {
                return FALSE;
            }
        }
        const std::string closing = larkpost::ClosingDelimiter(boundary);
        if (!Socket.SendBytes(closing.data(), static_cast<int>(closing.size()), kMore)) {
            return FALSE;
        }
    }
    return SendCommand(CString(kEndOfData), 250);
}

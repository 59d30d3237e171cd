// The mail transaction over an open connection: the envelope, one command at
// a time (each reply judged before anything else is written) or, when the
// server offers PIPELINING, MAIL FROM, the RCPT TOs and DATA in one write with
// their replies read in order; then the data stream (data_stream.cpp).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_address.h"
#include "message/mail_message.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_client.h"

namespace {

constexpr char kReset[] = "RSET\r\n";
constexpr char kData[] = "DATA\r\n";

// An envelope address must not end its command line early or add lines.
bool HoldsLineBreak(const CString& address) {
    return address.FindOneOf("\r\n") >= 0;
}

constexpr RecipientKind kEnvelopeOrder[] = {RecipientKind::To, RecipientKind::Cc,
                                            RecipientKind::Bcc};

// A reply no command asked for, as much of it as an error page shows.
constexpr size_t kMaxUnaskedReplyText = 512;

// "VERB:<address>\r\n", with " " and `parameter` after the path when there
// is one; the address ends at a zero byte, as a C text does.
void AppendPathCommand(std::string* out, std::string_view verb, const CString& address,
                       std::string_view parameter = {}) {
    *out += verb;
    *out += '<';
    *out += std::string_view(address.GetString());
    *out += '>';
    if (!parameter.empty()) {
        *out += ' ';
        *out += parameter;
    }
    *out += "\r\n";
}

CString PathCommand(std::string_view verb, const CString& address,
                    std::string_view parameter = {}) {
    std::string command;
    AppendPathCommand(&command, verb, address, parameter);
    return CString(std::move(command));
}

// MAIL FROM's parameter for 8-bit text (RFC 6152).
constexpr std::string_view kEightBitMime = "BODY=8BITMIME";

}  // namespace

BOOL CMailClient::UnaskedReplyArrived(bool look) {
    if (look && PendingInput.Size() == 0) {
        BOOL readable = FALSE;
        if (Socket.IsReadable(readable) && readable) {
            size_t room = 0;
            char* into = PendingInput.PrepareAppend(kMaxUnaskedReplyText, room);
            const int received = Socket.ReceiveWithin(into, static_cast<int>(room), 1);
            if (received > 0) {
                PendingInput.CommitAppend(static_cast<size_t>(received));
            }
        }
    }
    if (PendingInput.Size() == 0) {
        return FALSE;
    }
    std::string_view text(PendingInput.Data(), std::min(PendingInput.Size(), kMaxUnaskedReplyText));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    LastCommandResponse = CString(text);
    PendingInput.Clear();
    SetLastError(ERROR_BAD_COMMAND);
    return TRUE;
}

BOOL CMailClient::AbandonedForUnaskedReply() {
    // One reply more than the commands asked for would pass for the data's:
    // the session is out of step, and the server, waiting for data, would
    // take QUIT for some.
    if (!UnaskedReplyArrived(true)) {
        return FALSE;
    }
    Abandon();
    return TRUE;
}

BOOL CMailClient::SendCommand(const CString& command, int expected) {
    if (UnaskedReplyArrived(false)) {
        return FALSE;
    }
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
    return SendCommand(PathCommand("RCPT TO:", address.EmailAddress), 250);
}

BOOL CMailClient::TransferMessage(const CMailMessage& message) {
    return RunTransaction(message, false);
}

BOOL CMailClient::TransferAnotherMessage(const CMailMessage& message) {
    // What an earlier transaction left is no reply of this one; a long one's
    // memory goes too.
    LastCommandResponse = CString();
    return RunTransaction(message, true);
}

BOOL CMailClient::TransferStoredMessage(const CMailMessage& envelope, const std::string& text,
                                        bool reset) {
    LastCommandResponse = CString();
    StoredText = &text;
    const BOOL sent = RunTransaction(envelope, reset);
    StoredText = nullptr;
    return sent;
}

BOOL CMailClient::AskForExtensions() {
    if (UnaskedReplyArrived(false)) {
        return FALSE;
    }
    if (SendExtendedHello()) {
        return TRUE;
    }
    const DWORD code = GetLastError();
    if (code == static_cast<DWORD>(WSAEPROTONOSUPPORT) && LastReplyCode >= 500 &&
        LastReplyCode <= 599) {
        LastCommandResponse.Empty();  // refused: HELO's session goes on as it was
        return TRUE;
    }
    if (code == static_cast<DWORD>(WSAEPROTONOSUPPORT) ||
        code == static_cast<DWORD>(WSAETIMEDOUT)) {
        SetLastError(ERROR_BAD_COMMAND);  // no reply, or one that ends the session
    }
    return FALSE;
}

bool CMailClient::SendsEightBitMime(const CMailMessage& message) const {
    return Extensions.Has("8BITMIME") && message.NeedsEightBitTransport();
}

BOOL CMailClient::RunTransaction(const CMailMessage& message, bool reset) {
    SenderAccepted = FALSE;
    // Only a server greeted with HELO is asked; one that answered EHLO (or
    // refused it) has said what it takes.
    if (!ExtendedHelloTried && message.NeedsEightBitTransport() && !AskForExtensions()) {
        return FALSE;
    }
    const BOOL envelope = Extensions.Has("PIPELINING") ? SendPipelinedEnvelope(message, reset)
                                                       : SendEnvelope(message, reset);
    const BOOL sent = envelope && SendMessageText(message);
    // A long reply grew the input: a kept session waits for its next mail
    // holding no more than a new one.
    PendingInput.ShrinkToBase();
    if (!sent) {
        return FALSE;
    }
    ++MailCount;
    return TRUE;
}

BOOL CMailClient::SendEnvelope(const CMailMessage& message, bool reset) {
    if (reset && !SendCommand(CString(kReset), 250)) {
        return FALSE;
    }
    if (HoldsLineBreak(message.From.EmailAddress)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const std::string_view body = SendsEightBitMime(message) ? kEightBitMime : std::string_view();
    if (!SendCommand(PathCommand("MAIL FROM:", message.From.EmailAddress, body), 250)) {
        return FALSE;
    }
    SenderAccepted = TRUE;
    for (const RecipientKind kind : kEnvelopeOrder) {
        for (int index = 0; index < message.GetRecipientCount(kind); ++index) {
            if (!SendRecipient(message.GetRecipient(index, kind))) {
                return FALSE;
            }
        }
    }
    if (!SendCommand(CString(kData), 354)) {
        return FALSE;
    }
    return !AbandonedForUnaskedReply();
}

BOOL CMailClient::SendPipelinedEnvelope(const CMailMessage& message, bool reset) {
    struct Command {
        std::string text;
        int expected;
        bool sender;
    };
    // Every address is checked before any command is written.
    if (HoldsLineBreak(message.From.EmailAddress)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::vector<Command> commands;
    if (reset) {
        commands.push_back({kReset, 250, false});
    }
    commands.push_back({std::string(), 250, true});
    AppendPathCommand(&commands.back().text, "MAIL FROM:", message.From.EmailAddress,
                      SendsEightBitMime(message) ? kEightBitMime : std::string_view());
    for (const RecipientKind kind : kEnvelopeOrder) {
        for (int index = 0; index < message.GetRecipientCount(kind); ++index) {
            const CMailAddress recipient = message.GetRecipient(index, kind);
            if (HoldsLineBreak(recipient.EmailAddress)) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            commands.push_back({std::string(), 250, false});
            AppendPathCommand(&commands.back().text, "RCPT TO:", recipient.EmailAddress);
        }
    }
    commands.push_back({kData, 354, false});

    // The first refusal is the one reported; the replies after it are still
    // read, so that the stream stays in step and DATA's fate is known.
    bool refused = false;
    CString refusal;
    for (size_t first = 0; first < commands.size() && !refused;
         first += larkpost::kMaxPipelinedCommands) {
        const size_t end = std::min(commands.size(), first + larkpost::kMaxPipelinedCommands);
        std::string group;
        for (size_t i = first; i < end; ++i) {
            group += commands[i].text;
        }
        if (UnaskedReplyArrived(false)) {
            return FALSE;
        }
        if (!Socket.SendBytes(group.data(), static_cast<int>(group.size()))) {
            return FALSE;
        }
        for (size_t i = first; i < end; ++i) {
            const Command& command = commands[i];
            if (ExpectReply(command.expected)) {
                SenderAccepted = SenderAccepted || command.sender;
                if (command.expected == 354 && refused) {
                    // The server waits for data that must not come: the end
                    // mark would deliver the mail to the recipients it took.
                    Abandon();
                }
                continue;
            }
            const bool broken = GetLastError() != static_cast<DWORD>(WSAEPROTONOSUPPORT);
            if (!refused) {
                refused = true;
                refusal = LastCommandResponse;
            }
            if (broken) {
                break;  // no complete reply: the rest can't be read in step
            }
        }
    }
    if (refused) {
        LastCommandResponse = refusal;
        SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    return !AbandonedForUnaskedReply();
}

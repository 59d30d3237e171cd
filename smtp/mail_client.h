// CMailClient: one SMTP connection to one mail server, used by one thread at a
// time (a kept session passes from request to request through the session
// pool). Owns its socket (with its TLS channel, once one is up), the bytes
// received but not yet read, and the extension list of the latest EHLO; a
// client still connected sends QUIT when destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "smtp/ehlo_extensions.h"
#include "smtp/mail_socket.h"
#include "smtp/receive_buffer.h"
#include "smtp/secure_session.h"

class CMailAddress;
class CMailMessage;

namespace larkpost {
class ChunkWriter;

// The data stream of `message` after DATA's 354, without the end mark: the
// header block `header` (BuildHeader's, or BuildSevenBitHeader's when
// `sevenBit`), the body, the attachments. False, with the socket's code, for
// an attachment record that does not say where its bytes are.
bool WriteMessageData(const CMailMessage& message, const CString& header, bool sevenBit,
                      ChunkWriter& out);

// The whole data stream of `message` as a spool keeps it: its header with
// the Date and Message-ID it gets now, and 8-bit text quoted-printable so
// that any server takes it. False as WriteMessageData.
bool RenderStoredText(const CMailMessage& message, std::string* text);
}  // namespace larkpost

namespace larkpost {

constexpr DWORD kReplyTimeoutMs = 2000;     // a reply read fails after this long without data
constexpr size_t kMaxReplyBytes = 1 << 20;  // one reply, however it drips in, cannot fill memory
constexpr DWORD kMaxReplyMs = 10000;        // nor hold the thread longer than this

// A login's reply may take longer: servers delay a refusal by seconds to slow
// password guessing (Dovecot by 2 s), which the reply time-out would turn
// into a time-out instead of the refusal.
constexpr DWORD kLoginReplyTimeoutMs = kMaxReplyMs;

constexpr int kFirstReplyBufferSize = 256;  // ExpectReply's buffer; most replies fit it
constexpr int kReplyBufferGrowth = 4096;    // step by which a larger reply's buffer is sized

// Commands written together when the server offers PIPELINING; a longer
// envelope goes in several such groups, each group's replies read before the
// next is written, so that neither side can fill the other's buffers.
constexpr size_t kMaxPipelinedCommands = 100;
// Largest piece of the data stream written at once, each piece sent at once.
// Measured against Postfix's smtp-sink on loopback, pieces of 8 to 64 KiB
// deliver 64 KiB and 1 MiB mails in the same time (4 KiB pieces take longer:
// twice the system calls); the smallest holds the least memory per mail.
constexpr size_t kDataChunkBytes = 8 * 1024;

}  // namespace larkpost

class CMailClient {
  public:
    CMailClient() = default;
    CMailClient(const CMailClient&) = delete;
    CMailClient& operator=(const CMailClient&) = delete;
    // Virtual so that a client deriving its own reply judgement is destroyed whole.
    virtual ~CMailClient();

    // Opens the TCP connection to `server` (dotted IPv4, an IPv6 literal or a
    // name, whose addresses are tried in turn: CMailSocket::Connect) at `port`,
    // reads the greeting 220, sends HELO with the name HeloNameFor chooses
    // (SetHeloName's, the host's fully-qualified name, or the connection's
    // address literal) and reads 250. FALSE on any failure; after a failure past the TCP connect,
    // QUIT has been tried and the code may be Disconnect's (22). Call once.
    BOOL Connect(const char* server, int port);

    // The name HELO gives instead of the client's own choice (an operator's
    // setting); empty: the client chooses. Set before Connect.
    void SetHeloName(const CString& name) { HeloNameSetting = name; }
    // Opens a session that needs more than HELO, as a mail provider's relay
    // does: the TCP connection; with options.tls Implicit, TLS at once; the
    // greeting 220; EHLO with its extension list; with StartTls, STARTTLS,
    // TLS and EHLO again. Without TLS a server that refuses EHLO (5xx) gets
    // HELO instead, and no extension. The server's certificate must be for
    // `server`.
    // FALSE on any failure, with the failing step's code and text (a QUIT
    // that follows does not replace them): kErrorNoStartTls when STARTTLS is
    // not offered or is refused (QUIT is then the only command that follows),
    // a code of TlsChannel::Handshake when TLS fails (the connection is
    // dropped without another byte), or a code as for Connect. Call once.
    BOOL Connect(const char* server, int port, const larkpost::SessionOptions& options);

    // Sends QUIT and reads 221, then closes the socket in every case. TRUE on
    // 221; FALSE with ERROR_BAD_COMMAND otherwise. Not connected: FALSE with
    // the error value left as it was, and nothing sent.
    BOOL Disconnect();

    // The text of the most recent reply read that did not satisfy the client
    // (reply text from the server: untrusted, shown on a page only escaped).
    CString GetLastCommandResponse() const { return LastCommandResponse; }

    // Runs one mail transaction on a connected client: MAIL FROM, RCPT TO for
    // the To, Cc and Bcc recipients in order, DATA, the header block, the body
    // (quoted-printable when a line is over 998 octets; a multipart body with
    // attachments), the end-of-data mark. When the latest EHLO offered
    // PIPELINING, MAIL FROM, the RCPT TOs and DATA go in one write and their
    // replies are read in order after it, each within the same bounds.
    // A message whose body carries 8-bit text (NeedsEightBitTransport) on a
    // session greeted with HELO first sends EHLO (a refusal leaves the
    // session as HELO left it); where the server offers 8BITMIME, MAIL FROM
    // says BODY=8BITMIME, elsewhere the body goes quoted-printable. Exactly
    // one reply is read for each command: a reply no command asked for (bytes
    // waiting before a command is written, after DATA's 354 or after the
    // final reply) fails the transfer with ERROR_BAD_COMMAND and its text in
    // LastCommandResponse; one after the 354 drops the connection, nothing
    // of the data sent.
    // FALSE at the first failure: ERROR_INVALID_DATA for an envelope address
    // holding CR or LF (nothing of its command sent; when pipelining, nothing
    // of the envelope), ERROR_BAD_COMMAND for a missing or refused reply (the
    // first refusal's text in LastCommandResponse), a send's own code
    // otherwise. No data is sent after a refusal; a server that accepted DATA
    // all the same is left without the end mark (the connection is dropped,
    // so nothing is delivered). The caller still calls Disconnect.
    BOOL TransferMessage(const CMailMessage& message);

    // The next transaction on a session that has carried one: RSET, then as
    // TransferMessage (RSET leads the pipelined group when there is one).
    BOOL TransferAnotherMessage(const CMailMessage& message);
    // TransferMessage (after RSET when `reset`) of a message already
    // rendered (RenderStoredText): the envelope is `envelope`'s sender and
    // recipients, the data `text` as it is; `text` outlives the call.
    BOOL TransferStoredMessage(const CMailMessage& envelope, const std::string& text, bool reset);

    // After a failed transfer: whether the server had accepted MAIL FROM, so
    // that the mail may be under way and must not be offered again elsewhere.
    BOOL SenderWasAccepted() const { return SenderAccepted; }

    // Mails delivered over this connection.
    int GetMailCount() const { return MailCount; }

    // Whether a connected session is still fit for a mail: the server has
    // sent nothing since its last reply, neither its close nor an unasked
    // reply (421). Does not wait.
    BOOL IsSessionOpen();

    // Offers one recipient with RCPT TO and expects 250; codes as above.
    BOOL SendRecipient(const CMailAddress& address);

    // The phases of a session, for the operations above and for sessions
    // that combine them otherwise. Each returns FALSE with the reason in the
    // last-error value (a refused reply's text in LastCommandResponse) and
    // leaves the connection for the caller to end.

    // Creates the socket and connects it to `server` at `port`.
    BOOL OpenConnection(const char* server, int port);
    // Reads the server's greeting, 220.
    BOOL ReadGreeting();
    // HELO with HelloName(), then 250.
    BOOL SendHello();
    // EHLO with HelloName(), then 250; the reply's extension list replaces
    // GetExtensions() (a zero byte in the reply ends the list).
    BOOL SendExtendedHello();
    // STARTTLS, as the latest EHLO reply must offer, then 220 and the TLS
    // handshake; the extension list is forgotten and EHLO must follow.
    // kErrorNoStartTls when not offered or refused; kErrorTlsHandshake when
    // the server sent more after its 220 (plain text that would pass as
    // protected); the handshake's codes otherwise, its reason in
    // LastCommandResponse.
    BOOL StartTls(const larkpost::TlsClientContext& trust, const char* serverName);
    // The TLS handshake on the open connection, before any other byte.
    BOOL StartImplicitTls(const larkpost::TlsClientContext& trust, const char* serverName);

    // AUTH PLAIN, or AUTH LOGIN when the latest EHLO reply offers only that,
    // with `user` and `password`, until 235. Only over TLS: without it
    // nothing is sent (kErrorLoginRefused). kErrorLoginRefused with the
    // server's reply in LastCommandResponse when it refuses;
    // kErrorNoAuthMechanism when neither mechanism is offered; the reader's
    // or the send's code when no reply comes. The caller still disconnects.
    BOOL Authenticate(std::string_view user, std::string_view password);

    // The extensions the latest EHLO reply announced (none after HELO).
    const larkpost::EhloExtensions& GetExtensions() const { return Extensions; }

    // Work for the client's first wait for a reply (the greeting, or the
    // replies to a kept session's first commands): it runs once, on the
    // client's thread, before that wait, so that the server's time hides it.
    void SetWorkWhileWaiting(std::function<void()> work) { WorkWhileWaiting = std::move(work); }

  protected:
    // Reads one reply and compares its code with `expected`. FALSE on a
    // mismatch (WSAEPROTONOSUPPORT), a time-out, the peer's close or a bound
    // passed (WSAETIMEDOUT), or a socket failure (its code); the reply text, or
    // all that arrived, is then in LastCommandResponse.
    virtual BOOL ExpectReply(int expected);

    // The reading behind ExpectReply. The complete reply's text, without its
    // final terminator, is left zero-terminated in `buffer` when it fits in
    // `size` bytes, else in a heap buffer (a multiple of `growth` bytes
    // larger) put in `*overflow`, freeing the one there; the caller frees the
    // last one with delete[]. Bytes after the reply stay for the next read.
    virtual BOOL ReadReply(char* buffer, int size, const char* terminator, int expected,
                           char** overflow, int growth);

    CMailSocket Socket;
    BOOL Connected = FALSE;       // from the TCP connect until Disconnect
    CString LastCommandResponse;  // text of the most recent failed read
    DWORD Timeout = larkpost::kReplyTimeoutMs;
    int LastReplyCode = 0;                   // code of the most recent complete reply
    larkpost::ReceiveBuffer PendingInput;    // received, not yet read as a reply
    CString HeloNameSetting;                 // SetHeloName's; empty: the client's own choice
    larkpost::EhloExtensions Extensions;     // of the latest EHLO reply
    std::function<void()> WorkWhileWaiting;  // see SetWorkWhileWaiting; empty once done
    BOOL SenderAccepted = FALSE;             // MAIL FROM got 250 in the latest transaction
    BOOL ExtendedHelloTried = FALSE;         // EHLO was sent on this connection
    int MailCount = 0;                       // transactions completed on this connection
    const std::string* StoredText = nullptr;  // TransferStoredMessage's data, during the call

    // The name HELO and EHLO give for this host.
    CString HelloName() const;

  private:
    // Ends a read that got no complete reply: keeps what arrived as
    // LastCommandResponse, drops it from the input, and leaves `code`.
    BOOL FailRead(DWORD code);

    // SendBytes of the whole text, then ExpectReply(expected); a failed
    // reply leaves ERROR_BAD_COMMAND.
    BOOL SendCommand(const CString& command, int expected);

    // The transaction, after RSET when `reset`: the envelope one command at
    // a time or pipelined, then the data.
    BOOL RunTransaction(const CMailMessage& message, bool reset);
    BOOL SendEnvelope(const CMailMessage& message, bool reset);
    BOOL SendPipelinedEnvelope(const CMailMessage& message, bool reset);
    // After DATA's 354: the header block, the body, the end mark; then 250.
    BOOL SendMessageText(const CMailMessage& message);

    // Before the envelope of a message with 8-bit text on a session greeted
    // with HELO: EHLO, so that 8BITMIME can be seen. TRUE when it is
    // answered 250 or refused with 5xx; FALSE with ERROR_BAD_COMMAND (or the
    // send's code) when the session can't go on.
    BOOL AskForExtensions();
    // Whether the message's body goes with BODY=8BITMIME: 8-bit text to a
    // server that offers 8BITMIME.
    bool SendsEightBitMime(const CMailMessage& message) const;

    // Whether a reply no command asked for has come: bytes held from an
    // earlier read, or, when `look`, bytes waiting on the socket (read
    // without waiting). TRUE leaves ERROR_BAD_COMMAND and the bytes, as
    // text, in LastCommandResponse, and drops them.
    BOOL UnaskedReplyArrived(bool look);
    // After DATA's 354: UnaskedReplyArrived(true), and then the connection
    // dropped without QUIT.
    BOOL AbandonedForUnaskedReply();

    // Ends the connection without QUIT (after a failed TLS handshake no
    // byte of plain text may follow).
    void Abandon();

    // Ends a session whose opening failed: QUIT, or Abandon once TLS has
    // failed, keeping the failing step's code and text. Returns FALSE.
    BOOL EndFailedOpening(bool tlsFailed);

    // One step of AUTH: sends `command` (wiped afterwards) and expects
    // `expected` within kLoginReplyTimeoutMs; a reply with another code
    // leaves kErrorLoginRefused.
    BOOL SendAuthStep(std::string& command, int expected);
};

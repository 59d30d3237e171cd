// CMailClient: one SMTP connection to one mail server, used by one request's
// thread only. Owns its socket and the bytes received but not yet read; a
// client still connected sends QUIT when destroyed.
#pragma once

#include <cstddef>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "smtp/mail_socket.h"
#include "smtp/receive_buffer.h"

class CMailAddress;
class CMailMessage;

namespace larkpost {

constexpr DWORD kReplyTimeoutMs = 2000;     // a reply read fails after this long without data
constexpr size_t kMaxReplyBytes = 1 << 20;  // one reply, however it drips in, cannot fill memory
constexpr DWORD kMaxReplyMs = 10000;        // nor hold the thread longer than this

constexpr int kFirstReplyBufferSize = 256;  // ExpectReply's buffer; most replies fit it
constexpr int kReplyBufferGrowth = 4096;    // step by which a larger reply's buffer is sized

}  // namespace larkpost

class CMailClient {
  public:
    CMailClient() = default;
    CMailClient(const CMailClient&) = delete;
    CMailClient& operator=(const CMailClient&) = delete;
    // Virtual so that a client deriving its own reply judgement is destroyed whole.
    virtual ~CMailClient();

    // Opens the TCP connection to `server` (dotted IPv4 or a name) at `port`,
    // reads the greeting 220, sends HELO with the name HeloNameFor chooses
    // (SetHeloName's, the host's fully-qualified name, or the connection's
    // address literal) and reads 250. FALSE on any failure; after a failure past the TCP connect,
    // QUIT has been tried and the code may be Disconnect's (22). Call once.
    BOOL Connect(const char* server, int port);

    // The name HELO gives instead of the client's own choice (an operator's
    // setting); empty: the client chooses. Set before Connect.
    void SetHeloName(const CString& name) { HeloName = name; }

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
    // attachments), the end-of-data mark. FALSE at the
    // first failure: ERROR_INVALID_DATA for an envelope address holding CR or
    // LF (nothing of its command sent), ERROR_BAD_COMMAND for a missing or
    // refused reply (text in LastCommandResponse), a send's own code otherwise.
    // Nothing more is sent after a failure; the caller still calls Disconnect.
    BOOL TransferMessage(const CMailMessage& message);

    // Offers one recipient with RCPT TO and expects 250; codes as above.
    BOOL SendRecipient(const CMailAddress& address);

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
    int LastReplyCode = 0;                 // code of the most recent complete reply
    larkpost::ReceiveBuffer PendingInput;  // received, not yet read as a reply
    CString HeloName;                      // SetHeloName's; empty: the client's own choice

  private:
    // Ends a read that got no complete reply: keeps what arrived as
    // LastCommandResponse, drops it from the input, and leaves `code`.
    BOOL FailRead(DWORD code);

    // SendBytes of the whole text, then ExpectReply(expected); a failed
    // reply leaves ERROR_BAD_COMMAND.
    BOOL SendCommand(const CString& command, int expected);
};

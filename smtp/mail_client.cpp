#include "smtp/mail_client.h"

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/helo_name.h"

CMailClient::~CMailClient() {
    if (Connected) {
        Disconnect();
    }
}

CString CMailClient::HelloName() const {
    return larkpost::HeloNameFor(HeloNameSetting, Socket.Handle);
}

BOOL CMailClient::OpenConnection(const char* server, int port) {
    if (Connected) {
        WSASetLastError(WSAEISCONN);
        return FALSE;
    }
    if (!Socket.Create() || !Socket.Connect(server, port)) {
        return FALSE;
    }
    Connected = TRUE;
    PendingInput.Clear();
    Extensions = {};
    SenderAccepted = FALSE;
    ExtendedHelloTried = FALSE;
    MailCount = 0;
    return TRUE;
}

BOOL CMailClient::IsSessionOpen() {
    if (!Connected || PendingInput.Size() != 0) {
        return FALSE;
    }
    BOOL readable = FALSE;
    // An idle session has nothing to read; readable means that the server sent something unasked
    // or closed the connection.
    return Socket.IsReadable(readable) && !readable;
}

BOOL CMailClient::ReadGreeting() {
    return ExpectReply(220);
}

BOOL CMailClient::SendHello() {
    const CString helo = CString("HELO ") + HelloName() + "\r\n";
    return Socket.SendBytes(helo.GetString(), helo.GetLength()) && ExpectReply(250);
}

BOOL CMailClient::Connect(const char* server, int port) {
    if (!OpenConnection(server, port)) {
        return FALSE;
    }
    if (!ReadGreeting() || !SendHello()) {
        Disconnect();
        return FALSE;
    }
    return TRUE;
}

BOOL CMailClient::Disconnect() {
    // The result stays FALSE when nothing is connected; the cleanup at the end runs all the same.
    BOOL result = FALSE;
    if (Connected) {
        // QUIT's send is not judged; only its reply is, so a failed send must
        // not replace the code of the step that failed before it.
        const DWORD kept = GetLastError();
        static constexpr char kQuit[] = "QUIT\r\n";
        Socket.SendBytes(kQuit, sizeof kQuit - 1);
        SetLastError(kept);
        result = ExpectReply(221);
        if (!result) {
            SetLastError(ERROR_BAD_COMMAND);
        }
        Connected = FALSE;
    }
    Socket.Close();
    PendingInput.Clear();
    Extensions = {};
    return result;
}

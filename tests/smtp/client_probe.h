// Test access to a CMailClient: its reader, its fields, and a TCP connection
// opened without the greeting, for reading replies one by one.
#pragma once

#include <chrono>
#include <string>

#include "message/host_name.h"
#include "smtp/mail_client.h"

class ClientProbe : public CMailClient {
  public:
    using CMailClient::ExpectReply;
    using CMailClient::ReadReply;

    // What Connect does before the greeting: the socket, the TCP connection.
    BOOL Open(int port) {
        if (!Socket.Create() || !Socket.Connect("127.0.0.1", port)) {
            return FALSE;
        }
        Connected = TRUE;
        return TRUE;
    }

    // Leaves without QUIT, as a test that is done with a hostile peer must.
    void Drop() {
        Socket.Close();
        Connected = FALSE;
    }

    BOOL IsConnected() const { return Connected; }
    SOCKET Handle() const { return Socket.Handle; }
    int ReplyCode() const { return LastReplyCode; }
    DWORD ReplyTimeout() const { return Timeout; }
    void SetReplyTimeout(DWORD milliseconds) { Timeout = milliseconds; }
    CMailSocket& SocketOf() { return Socket; }
    size_t InputCapacity() const { return PendingInput.Capacity(); }
};

// The HELO line this machine's client sends over a loopback connection: the
// host's fully-qualified name, or without one the local address literal.
inline std::string HeloLine(const char* literal = "[127.0.0.1]") {
    const std::string& name = larkpost::LocalFullyQualifiedName();
    return "HELO " + (name.empty() ? std::string(literal) : name) + "\r\n";
}

// Milliseconds spent by `work`.
template <typename Work>
long long ElapsedMs(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

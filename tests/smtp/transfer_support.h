// Shared by the transfer tests: a message with a fixed header block, the
// conversation a scripted peer holds around a transaction, and one delivery
// that returns what the peer received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/mail_message.h"
#include "platform/last_error.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace transfer_support {

using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;

inline constexpr char kHeader[] = "From: a@x\r\nTo: t1@x\r\nSubject: s\r\n\r\n";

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

inline void AddTo(CMailMessage& message, RecipientKind kind, const char* address) {
    message.AddRecipient(CMailAddress(CString(), CString(address)), kind);
}

// Greeting and HELO, the rows in between, and QUIT.
inline std::vector<PeerStep> Conversation(std::vector<PeerStep> rows) {
    std::vector<PeerStep> script = {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}};
    script.insert(script.end(), rows.begin(), rows.end());
    script.push_back({"QUIT", "221 bye\r\n"});
    return script;
}

// Rows that accept a transaction with `recipients` recipients.
inline std::vector<PeerStep> Accepting(int recipients) {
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
inline Outcome Deliver(const CMailMessage& message, std::vector<PeerStep> rows,
                       DWORD timeout = 2000) {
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

}  // namespace transfer_support

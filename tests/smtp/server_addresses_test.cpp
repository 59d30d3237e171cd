// Finding the mail server: what a server text resolves to, and the connect
// trials over several addresses of both families on loopback (one that
// answers, one that refuses, one whose accept queue is full and so never
// answers), with their order, their bounds and the code that is left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_socket.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::ServerAddress;

int PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// "ADDRESS PORT" of a resolved address, for comparing.
std::string Describe(const ServerAddress& found) {
    char text[INET6_ADDRSTRLEN] = {};
    if (found.address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&found.address)->sin_addr, text,
                  sizeof text);
    } else if (found.address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&found.address)->sin6_addr, text,
                  sizeof text);
    }
    return std::string(text) + " " + std::to_string(PortOf(found.address));
}

TEST(ServerAddresses, WhatAServerTextResolvesTo) {
    struct Case {
        const char* name;
        const char* server;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"dotted IPv4, alone", "127.0.0.1", {"127.0.0.1 25"}},
        {"dotted shorthand, as the address conversion reads it", "127.1", {"127.0.0.1 25"}},
        {"the IPv6 loopback", "::1", {"::1 25"}},
        {"an IPv6 literal in any spelling", "2001:DB8::0:25", {"2001:db8::25 25"}},
        {"an IPv4-mapped IPv6 literal", "::ffff:127.0.0.2", {"::ffff:127.0.0.2 25"}},
        {"brackets belong to the policy's syntax", "[::1]", {}},
        {"a name that can't be resolved", "no-such-host.invalid", {}},
        {"nothing", "", {}},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> got;
        for (const ServerAddress& found : larkpost::ResolveServer(row.server, 25)) {
            got.push_back(Describe(found));
        }
        EXPECT_EQ(got, row.want);
    }
}

enum class Kind {
    Answers,  // listens and accepts
    Refuses,  // bound, not listening: the connect is refused at once
    Dead,     // listening with a full accept queue: the connect is never answered
};

// One loopback endpoint of a kind, held open for the test's length.
class Endpoint {
  public:
    Endpoint(Kind kind, int family) {
        m_listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            return;
        }
        std::memset(&m_address.address, 0, sizeof m_address.address);
        m_address.address.ss_family = static_cast<sa_family_t>(family);
        m_address.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&m_address.address)->sin_addr.s_addr =
                htonl(INADDR_LOOPBACK);
        } else {
            reinterpret_cast<sockaddr_in6*>(&m_address.address)->sin6_addr = in6addr_loopback;
        }
        auto* where = reinterpret_cast<sockaddr*>(&m_address.address);
        socklen_t length = m_address.length;
        if (bind(m_listener, where, m_address.length) != 0 ||
            getsockname(m_listener, where, &length) != 0) {
            return;
        }
        if (kind == Kind::Refuses) {
            m_ready = true;
            return;
        }
        // A backlog of 0 holds one connection; the filler takes it, and
        // every later SYN is dropped.
        if (listen(m_listener, kind == Kind::Dead ? 0 : 16) != 0) {
            return;
        }
        if (kind == Kind::Dead) {
            m_filler = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_filler < 0 || connect(m_filler, where, m_address.length) != 0) {
                return;
            }
        }
        m_ready = true;
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() {
        for (int fd : {m_filler, m_listener}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool Ready() const { return m_ready; }
    const ServerAddress& Address() const { return m_address; }

  private:
    int m_listener = -1;
    int m_filler = -1;
    ServerAddress m_address{};
    bool m_ready = false;
};

// The port `handle` is connected to, or 0.
int PeerPort(SOCKET handle) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? PortOf(peer) : 0;
}

DWORD SendWaitMs(SOCKET handle) {
    timeval wait{};
    socklen_t length = sizeof wait;
    getsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &wait, &length);
    return static_cast<DWORD>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
}

constexpr DWORD kAttemptMs = 800;   // each connect's bound in these rows
constexpr DWORD kFallbackMs = 200;  // the addresses after the first, together: less than one

// The addresses in order until one answers, each within its bound, all after
// the first within the fallback bound; a failure leaves the code of the last
// address tried and keeps its socket.
TEST(ServerAddresses, TrialsInOrderUntilOneAnswers) {
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, int>> endpoints;
        int answers;  // the endpoint connected to; -1: none
        DWORD code;   // when none answers
        long long minMs;
        long long maxMs;
    };
    const auto v4 = AF_INET;
    const auto v6 = AF_INET6;
    const Case kCases[] = {
        {"the first answers, the second is never tried",
         {{Kind::Answers, v6}, {Kind::Answers, v4}},
         0,
         0,
         0,
         2000},
        {"a refusing first, then IPv4", {{Kind::Refuses, v6}, {Kind::Answers, v4}}, 1, 0, 0, 2000},
        {"a refusing IPv4 first, then IPv6",
         {{Kind::Refuses, v4}, {Kind::Answers, v6}},
         1,
         0,
         0,
         2000},
        {"a dead first waits out its bound, then the second",
         {{Kind::Dead, v6}, {Kind::Answers, v4}},
         1,
         0,
         kAttemptMs - 50,
         kAttemptMs + 2000},
        {"every address refuses: the last one's code",
         {{Kind::Refuses, v6}, {Kind::Refuses, v4}},
         -1,
         WSAECONNREFUSED,
         0,
         2000},
        {"a dead one last: its code, within the fallback bound",
         {{Kind::Refuses, v6}, {Kind::Dead, v4}},
         -1,
         WSAEINPROGRESS,
         kFallbackMs - 50,
         kAttemptMs - 10},
        {"a refusing one after a dead one: its code",
         {{Kind::Dead, v4}, {Kind::Refuses, v6}},
         -1,
         WSAECONNREFUSED,
         kAttemptMs - 50,
         kAttemptMs + 2000},
        // Eight dead addresses would take 8 x 800 ms one after another.
        {"eight dead addresses end at both bounds together",
         {{Kind::Dead, v4},
          {Kind::Dead, v6},
          {Kind::Dead, v4},
          {Kind::Dead, v6},
          {Kind::Dead, v4},
          {Kind::Dead, v6},
          {Kind::Dead, v4},
          {Kind::Dead, v6}},
         -1,
         WSAEINPROGRESS,
         kAttemptMs + kFallbackMs - 50,
         kAttemptMs + kFallbackMs + 2000},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<Endpoint>> endpoints;
        std::vector<ServerAddress> addresses;
        for (const auto& [kind, family] : row.endpoints) {
            endpoints.push_back(std::make_unique<Endpoint>(kind, family));
            if (!endpoints.back()->Ready()) {
                LARKPOST_CANNOT_RUN("no endpoint of each family on loopback (is ::1 there?)");
            }
            addresses.push_back(endpoints.back()->Address());
        }
        CMailSocket socket;
        socket.SendStallMs = kAttemptMs;
        socket.ConnectFallbackMs = kFallbackMs;
        ASSERT_TRUE(socket.Create());
        SetLastError(4242);
        BOOL connected = FALSE;
        const long long ms = ElapsedMs([&] { connected = socket.ConnectToAny(addresses); });
        EXPECT_GE(ms, row.minMs);
        EXPECT_LE(ms, row.maxMs);
        ASSERT_NE(socket.Handle, INVALID_SOCKET) << "the last socket is kept";
        if (row.answers < 0) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(GetLastError(), row.code);
            continue;
        }
        ASSERT_TRUE(connected) << GetLastError();
        const ServerAddress& want = addresses[static_cast<size_t>(row.answers)];
        EXPECT_EQ(PeerPort(socket.Handle), PortOf(want.address));
        EXPECT_EQ(SendWaitMs(socket.Handle), kAttemptMs) << "sends keep their own bound";
    }
}

TEST(ServerAddresses, AnEmptyListOrAnUnknownNameTriesNothing) {
    CMailSocket socket;
    ASSERT_TRUE(socket.Create());
    const SOCKET made = socket.Handle;
    EXPECT_FALSE(socket.ConnectToAny({}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 25));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
    EXPECT_EQ(socket.Handle, made) << "Create's socket is untouched";
}

}  // namespace

// The FastCGI front over real loopback sockets with a fake module: kept
// connections, a slow sender that holds no worker, a second request refused
// while the first runs, an abort, limits, a stream that is no FastCGI, and
// the drain.
#include "host/fastcgi/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "host/monotonic_clock.h"
#include "tests/host/fastcgi/fastcgi_test.h"

namespace larkpost {
namespace {

using fcgi_test::Begin;
using fcgi_test::Got;
using fcgi_test::Pairs;
using fcgi_test::Record;
using fcgi_test::Request;

constexpr int kWaitMs = 10000;  // generous: a loaded machine must not fail these

std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> g_module;

DWORD WINAPI FakeProc(EXTENSION_CONTROL_BLOCK* ecb) {
    return g_module(ecb);
}

DWORD Echo(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string text = std::string("query=") + ecb->lpszQueryString;
    DWORD bytes = static_cast<DWORD>(text.size());
    ecb->WriteClient(ecb->ConnID, text.data(), &bytes, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS;
}

// Holds the module until Open(); Entered() waits until a request is inside.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;

    DWORD Hold(EXTENSION_CONTROL_BLOCK* ecb) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        lock.unlock();
        return Echo(ecb);
    }
    bool Entered(int count = 1) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                [&] { return inside >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

const std::vector<std::pair<std::string, std::string>> kGet = {{"REQUEST_METHOD", "GET"},
                                                               {"QUERY_STRING", "Default"}};

class Client {
  public:
    explicit Client(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(m_fd); }

    void Send(const std::string& bytes) {
        ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Records until END_REQUEST for `id`, the end of the stream, or the wait runs out.
    std::vector<Got> ReadUntilEnd(uint16_t id) { return ReadUntil(kFcgiEndRequest, id); }

    // Records until one of `type` for `id`, the end of the stream, or the wait runs out.
    std::vector<Got> ReadUntil(uint8_t type, uint16_t id) {
        std::vector<Got> got;
        FcgiRecord record;
        while (Fill()) {
            std::string_view input = m_pending;
            while (m_reader.Next(&input, &record) == FcgiRecordReader::Status::kRecord) {
                got.push_back({record.type, record.request_id, std::string(record.content)});
            }
            m_pending.assign(input);
            if (!got.empty() && got.back().type == type && got.back().id == id) {
                break;
            }
        }
        return got;
    }

    // True when the gateway closes the connection (within the wait) having sent nothing more.
    bool ClosedQuietly() {
        char byte;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1) {
            return false;
        }
        ssize_t n = recv(m_fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Sends `bytes` and reads what comes back for up to `wait_ms`; false once
    // the gateway has closed the connection.
    bool SendAndRead(const std::string& bytes, int wait_ms) {
        if (send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
            return false;
        }
        const int64_t end = CoarseMonotonicMs() + wait_ms;
        for (int64_t now = CoarseMonotonicMs(); now < end; now = CoarseMonotonicMs()) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now)) == 1) {
                char buffer[4096];
                if (recv(m_fd, buffer, sizeof buffer, 0) <= 0) {
                    return false;
                }
            }
        }
        return true;
    }

    bool connected = false;

  private:
    bool Fill() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1) {
            return false;
        }
        char buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    FcgiRecordReader m_reader;
    std::string m_pending;
};

class FastCgiFrontTest : public ::testing::Test {
  protected:
    void Start(size_t workers = 2, size_t max_body = 1000, size_t queue = 0,
               unsigned idle_timeout_s = kDefaultIdleTimeoutS) {
        g_module = Echo;
        FastCgiFrontOptions options;
        auto* in = reinterpret_cast<sockaddr_in*>(&options.address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        options.address_length = sizeof(sockaddr_in);
        options.max_body_bytes = max_body;
        options.idle_timeout_s = idle_timeout_s;
        options.access_log = false;
        m_pool = std::make_unique<WorkerPool>(workers, queue);
        m_front = std::make_unique<FastCgiFront>(options, &FakeProc, m_pool.get());
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
    }
    void TearDown() override {
        if (m_front) {
            m_front->Stop();
        }
        if (m_pool) {
            m_pool->Stop();
        }
    }
    uint16_t Port() const { return m_front->Port(); }

    std::unique_ptr<WorkerPool> m_pool;
    std::unique_ptr<FastCgiFront> m_front;
};

TEST_F(FastCgiFrontTest, KeptConnectionServesInTurnWhileASlowSenderHoldsNoWorker) {
    // One queue place: a worker rejoins the pool just after its answer is
    // out, so the kept connection's next request may arrive a moment before.
    Start(/*workers=*/1, /*max_body=*/1000, /*queue=*/1);
    Client slow(Port());
    slow.Send(Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)));  // and never the rest
    Client kept(Port());
    for (const char* query : {"first", "second"}) {
        SCOPED_TRACE(query);
        kept.Send(Request(1, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, "", true));
        auto got = kept.ReadUntilEnd(1);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, kFcgiEndRequest);
        EXPECT_EQ(fcgi_test::Stdout(got, 1),
                  "Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(6 + std::strlen(query)) + "\r\n\r\nquery=" + query);
    }
}

TEST_F(FastCgiFrontTest, SecondRequestIsRefusedWhileTheFirstRunsAndAnAbortDropsTheAnswer) {
    Start();
    Gate gate;
    g_module = [&](EXTENSION_CONTROL_BLOCK* ecb) { return gate.Hold(ecb); };
    Client first(Port());
    first.Send(Request(1, kGet, "", true));
    ASSERT_TRUE(gate.Entered());
    first.Send(Begin(2));
    auto refused = first.ReadUntilEnd(2);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].content[4], kFcgiCantMpxConn);

    Client aborted(Port());
    aborted.Send(Request(7, kGet, "", true));
    ASSERT_TRUE(gate.Entered(2));
    aborted.Send(Record(kFcgiAbortRequest, 7, ""));
    gate.Open();
    EXPECT_NE(fcgi_test::Stdout(first.ReadUntilEnd(1), 1).find("query=Default"), std::string::npos);
    auto got = aborted.ReadUntilEnd(7);
    ASSERT_EQ(got.size(), 1u);  // END_REQUEST and no STDOUT
    EXPECT_EQ(got[0].type, kFcgiEndRequest);
}

TEST_F(FastCgiFrontTest, RefusalsAnswerThenClose) {
    Start(2, /*max_body=*/100);
    Client big(Port());
    big.Send(Begin(1) + Record(kFcgiParams, 1, Pairs({{"REQUEST_METHOD", "POST"}})) +
             Record(kFcgiParams, 1, "") + Record(kFcgiStdin, 1, std::string(80, 'a')) +
             Record(kFcgiStdin, 1, std::string(80, 'a')));
    auto got = big.ReadUntilEnd(1);
    EXPECT_EQ(fcgi_test::Stdout(got, 1).rfind("Status: 413 ", 0), 0u);
    EXPECT_TRUE(big.ClosedQuietly());

    Client http(Port());
    http.Send("GET /larkpost.dll HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(http.ClosedQuietly());
}

TEST_F(FastCgiFrontTest, DrainAnswers503ToRequestsThatCompleteAndClosesTheRest) {
    Start();
    Client idle(Port());
    idle.Send(Request(1, kGet, "", true));
    ASSERT_FALSE(idle.ReadUntilEnd(1).empty());
    Client arriving(Port());
    // A management request behind the partial one: its answer shows that the
    // front has read the partial request before the drain starts.
    arriving.Send(Begin(1) + Record(kFcgiParams, 1, Pairs(kGet)) +
                  Record(kFcgiGetValues, 0, Pairs({{"FCGI_MPXS_CONNS", ""}})));
    auto values = arriving.ReadUntil(kFcgiGetValuesResult, 0);
    ASSERT_EQ(values.size(), 1u);
    ASSERT_EQ(values[0].type, kFcgiGetValuesResult);
    m_front->BeginDrain();
    EXPECT_TRUE(idle.ClosedQuietly());
    arriving.Send(Record(kFcgiParams, 1, "") + Record(kFcgiStdin, 1, ""));
    std::string answer = fcgi_test::Stdout(arriving.ReadUntilEnd(1), 1);
    EXPECT_EQ(answer.rfind("Status: 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: 2\r\n"), std::string::npos);
    EXPECT_TRUE(arriving.ClosedQuietly());
    EXPECT_EQ(m_front->RequestsInFlight(), 0u);
    Client late(Port());
    EXPECT_FALSE(late.connected);
}

// The idle time-out bounds the peer's time to send a request, or to stay
// idle between requests: records it sends on the management id, and requests
// refused while another is active, get their replies but buy no more time.
TEST_F(FastCgiFrontTest, ManagementRecordsDoNotHoldOffTheIdleTimeOut) {
    constexpr unsigned kIdleS = 1;
    constexpr int kHeldLongestMs = 6000;  // the time-out, the sweep and a loaded machine's delay
    Start(2, 1000, 0, kIdleS);
    const std::string get_values = Record(kFcgiGetValues, 0, Pairs({{"FCGI_MAX_CONNS", ""}}));
    const std::string unknown_type = Record(kFcgiUnknownType + 20, 0, "");
    const std::string partial = Begin(1) + Record(kFcgiParams, 1, Pairs(kGet));
    struct Row {
        const char* name;
        std::string opening;
        bool answered;  // the opening is a whole request, answered before the records start
        std::string every_200_ms;
    };
    const Row kRows[] = {
        {"a request never completed, GET_VALUES", partial, false, get_values},
        {"a request never completed, refused BEGIN_REQUESTs", partial, false, Begin(2)},
        {"idle after an answer, management records", Request(1, kGet, "", true), true,
         get_values + unknown_type},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Client client(Port());
        client.Send(row.opening);
        if (row.answered) {
            ASSERT_FALSE(client.ReadUntilEnd(1).empty());
        }
        const int64_t start = CoarseMonotonicMs();
        while (client.SendAndRead(row.every_200_ms, 200) &&
               CoarseMonotonicMs() - start < kHeldLongestMs + 1000) {
        }
        EXPECT_LT(CoarseMonotonicMs() - start, kHeldLongestMs);
    }
}

}  // namespace
}  // namespace larkpost

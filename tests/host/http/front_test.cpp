// The HTTP front over real loopback sockets with a fake module: each limit
// at its bound (served) and one byte past it (refused with its status), the
// request sent whole and in small pieces; a transfer coding other than
// chunked alone refused at once, never left to the idle time-out; and the
// worker gate as the front uses it: a second request refused while the only
// slot is held, the slot back once the module has answered, failed or thrown.
#include "host/http/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace larkpost {
namespace {

constexpr int kWaitMs = 10000;  // generous: a loaded machine must not fail these
constexpr size_t kMaxBody = 1000;
constexpr size_t kMaxHeader = 1024;
constexpr size_t kPieceBytes = 7;  // odd-sized, so pieces straddle every boundary

BOOL Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
    DWORD bytes = static_cast<DWORD>(text.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &bytes, HSE_IO_SYNC);
}

// Holds requests in the module until Open(); Entered() waits until one is inside.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;

    void Wait() {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool Entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                [&] { return inside > 0; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

Hold* g_hold = nullptr;

// The query names what the module does; by default it answers the body's size.
DWORD WINAPI FakeProc(EXTENSION_CONTROL_BLOCK* ecb) {
    const std::string_view query = ecb->lpszQueryString;
    if (query == "Hold") {
        g_hold->Wait();
    } else if (query == "Error") {
        return HSE_STATUS_ERROR;
    } else if (query == "Throw") {
        throw std::runtime_error("module fault");
    }
    std::string bytes(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    return Write(ecb,
                 "body " + std::to_string(ecb->cbTotalBytes) + " " + std::to_string(bytes.size()))
               ? HSE_STATUS_SUCCESS
               : HSE_STATUS_ERROR;
}

// Sends one request, whole or in pieces, and reads the answer until the
// front closes the connection (every request asks it to).
std::string Exchange(uint16_t port, const std::string& request, size_t piece = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "connect failed";
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t step = piece == 0 ? request.size() : piece;
    for (size_t at = 0; at < request.size(); at += step) {
        const size_t size = std::min(step, request.size() - at);
        if (send(fd, request.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            break;  // refused early and closed: the answer is already on its way
        }
    }
    std::string answer;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, kWaitMs) == 1) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

int StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A request whose line and header fields, empty line included, are exactly
// `head_bytes` long: the front counts "Name: value" CR LF per field.
std::string HeadOfSize(size_t head_bytes) {
    const std::string start = "GET /larkpost.dll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string pad = "X-Pad: ";
    const size_t fixed = start.size() + pad.size() + 2 + 2;  // its CR LF, the empty line
    return start + pad + std::string(head_bytes - fixed, 'p') + "\r\n\r\n";
}

std::string Declared(size_t bytes) {
    return "POST /larkpost.dll HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'd');
}

std::string Chunked(std::initializer_list<size_t> chunks) {
    std::string out =
        "POST /larkpost.dll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t size : chunks) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        out += line + std::string(size, 'c') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string Get(const char* query) {
    return std::string("GET /larkpost.dll?") + query +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

class HttpFrontTest : public ::testing::Test {
  protected:
    void Start(size_t slots, size_t queue, unsigned idle_timeout_s = kDefaultIdleTimeoutS) {
        HttpFrontOptions options;
        options.idle_timeout_s = idle_timeout_s;
        auto* in = reinterpret_cast<sockaddr_in*>(&options.address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        options.address_length = sizeof(sockaddr_in);
        options.max_body_bytes = kMaxBody;
        options.max_header_bytes = kMaxHeader;
        options.access_log = false;
        m_gate = std::make_unique<WorkerGate>(slots, queue);
        m_front = std::make_unique<HttpFront>(options, &FakeProc, m_gate.get());
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
    }
    void TearDown() override {
        if (m_front) {
            m_front->Stop();
        }
    }
    uint16_t Port() const { return m_front->Port(); }

    std::unique_ptr<WorkerGate> m_gate;
    std::unique_ptr<HttpFront> m_front;
};

TEST_F(HttpFrontTest, EachLimitServesItsBoundAndRefusesOneBytePast) {
    Start(/*slots=*/2, /*queue=*/0);
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;  // the module's answer, for those it serves
    };
    const Case kCases[] = {
        {"declared body at --max-body", Declared(kMaxBody), 200, "body 1000 1000"},
        {"declared body one past", Declared(kMaxBody + 1), 413, nullptr},
        {"chunked body reaching --max-body", Chunked({600, 400}), 200, "body 1000 1000"},
        {"chunked body one past", Chunked({600, 401}), 413, nullptr},
        {"chunked body one past in its last chunk", Chunked({1000, 1}), 413, nullptr},
        {"request head of --max-header", HeadOfSize(kMaxHeader), 200, "body 0 0"},
        {"request head one past", HeadOfSize(kMaxHeader + 1), 431, nullptr},
    };
    for (const Case& row : kCases) {
        for (size_t piece : {size_t{0}, kPieceBytes}) {
            SCOPED_TRACE(std::string(row.name) + (piece == 0 ? ", whole" : ", in pieces"));
            const std::string answer = Exchange(Port(), row.request, piece);
            EXPECT_EQ(StatusOf(answer), row.status) << answer.substr(0, 200);
            if (row.body != nullptr) {
                EXPECT_EQ(BodyOf(answer), row.body);
            }
        }
    }
    EXPECT_EQ(m_gate->Running(), 0u);
}

// A Transfer-Encoding other than "chunked" alone gets 400 and the close at
// once, before any body: the library would read some of them (those that
// begin with "chunked") as chunked and wait for chunks until the idle
// time-out, set long here. The bound is the exchange's own wait for a byte,
// a sixth of that time-out.
TEST_F(HttpFrontTest, AnyTransferCodingButChunkedAloneIsRefusedAtOnce) {
    constexpr unsigned kLongIdleS = 6 * kWaitMs / 1000;
    Start(/*slots=*/2, /*queue=*/0, kLongIdleS);
    struct Case {
        const char* name;
        const char* coding;
        const char* body;  // sent after the head
        int status;
    };
    const Case kCases[] = {
        {"chunked alone (sound)", "chunked", "0\r\n\r\n", 200},
        {"chunked in capitals (sound)", "CHUNKED", "0\r\n\r\n", 200},
        {"chunked, then another coding", "chunked, gzip", "", 400},
        {"a coding that begins with chunked", "chunkedx", "", 400},
        {"another coding, then chunked", "gzip, chunked", "", 400},
        {"a coding other than chunked", "identity", "", 400},
        {"chunked, then another coding, with a chunk", "chunked, gzip", "3\r\nabc\r\n", 400},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const std::string request =
            std::string(
                "POST /larkpost.dll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Transfer-Encoding: ") +
            row.coding + "\r\n\r\n" + row.body;
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Exchange(Port(), request);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(StatusOf(answer), row.status) << answer.substr(0, 200);
        EXPECT_LT(waited.count(), kWaitMs) << "the answer or the close waited";
    }
    EXPECT_EQ(m_gate->Running(), 0u);
}

TEST_F(HttpFrontTest, GateRefusesWhileItsSlotIsHeldAndGetsItBackAfterEveryEnd) {
    Start(/*slots=*/1, /*queue=*/0);
    Hold hold;
    g_hold = &hold;
    std::string held;
    std::thread holder([&] { held = Exchange(Port(), Get("Hold")); });
    ASSERT_TRUE(hold.Entered());
    const std::string refused = Exchange(Port(), Get("Default"));
    EXPECT_EQ(StatusOf(refused), 503);
    EXPECT_NE(refused.find("\r\nRetry-After: 2\r\n"), std::string::npos) << refused;
    hold.Open();
    holder.join();
    EXPECT_EQ(StatusOf(held), 200);
    // The slot comes back however the module ends: the next request is served.
    for (const char* end : {"Default", "Error", "Throw"}) {
        SCOPED_TRACE(end);
        EXPECT_EQ(StatusOf(Exchange(Port(), Get(end))),
                  std::string_view(end) == "Default" ? 200 : 500);
        EXPECT_EQ(StatusOf(Exchange(Port(), Get("Default"))), 200);
        EXPECT_EQ(m_gate->Running(), 0u);
    }
    g_hold = nullptr;
}

}  // namespace
}  // namespace larkpost

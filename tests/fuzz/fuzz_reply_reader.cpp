// Fuzzes the reply reader: a peer's bytes arrive through a socket pair in
// pieces whose sizes the input chooses (each piece is taken before the next
// is written), then the peer closes. The client expects 250 for every reply.
//
// Properties, against a plain model of the reply format (lines ended by
// CR LF; a line whose fourth character is "-" continues the reply; the code
// is a "%d" scan of the first three characters): every complete reply is
// read whole and judged by its code, a refused one leaving 10043 and its text
// without the final CR LF; the bytes after the last complete reply end the
// next read with 10060 and become LastCommandResponse; however the bytes are
// split, the answers are the same.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_client.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr int kExpected = 250;

// A client whose reader the fuzzer drives on a socket it hands over.
class ProbeClient : public CMailClient {
  public:
    explicit ProbeClient(int handle) {
        Socket.Handle = handle;
        Timeout = 5000;  // the writer never pauses; only a fault would wait
    }
    using CMailClient::ExpectReply;
};

struct Reply {
    std::string text;  // without its final CR LF
    int code;
};

// The model: the complete replies at the start of `bytes`, and what follows them.
std::vector<Reply> ModelReplies(std::string_view bytes, std::string_view& rest) {
    std::vector<Reply> replies;
    size_t replyStart = 0;
    size_t lineStart = 0;
    for (;;) {
        const size_t end = bytes.find("\r\n", lineStart);
        if (end == std::string_view::npos) {
            break;
        }
        const bool continues = end - lineStart > 3 && bytes[lineStart + 3] == '-';
        lineStart = end + 2;
        if (continues) {
            continue;
        }
        char scratch[4] = {};
        const std::string_view text = bytes.substr(replyStart, end - replyStart);
        text.copy(scratch, 3);
        int code = 0;
        if (std::sscanf(scratch, "%d", &code) != 1) {
            code = 0;
        }
        replies.push_back({std::string(text), code});
        replyStart = lineStart;
    }
    rest = bytes.substr(replyStart);
    return replies;
}

// Writes each piece, then waits until the reader has taken it all.
void Feed(int writer, int reader, std::string_view bytes, const std::vector<size_t>& pieces) {
    size_t at = 0;
    for (size_t piece : pieces) {
        const std::string_view chunk = bytes.substr(at, piece);
        at += chunk.size();
        for (size_t sent = 0; sent < chunk.size();) {
            const ssize_t n = send(writer, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                shutdown(writer, SHUT_WR);
                return;
            }
            sent += static_cast<size_t>(n);
        }
        int unread = 1;
        while (ioctl(reader, FIONREAD, &unread) == 0 && unread > 0) {
            std::this_thread::yield();
        }
    }
    shutdown(writer, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Piece sizes from a small generator the first two bytes seed.
    const size_t largest = 1 + data[0] % 64;
    uint32_t state = data[1] | 0x100u;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<size_t> pieces;
    for (size_t total = 0; total < bytes.size();) {
        state = state * 1103515245u + 12345u;
        const size_t piece = 1 + (state >> 16) % largest;
        pieces.push_back(piece);
        total += piece;
    }

    std::string_view rest;
    const std::vector<Reply> model = ModelReplies(bytes, rest);

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    ProbeClient client(pair[0]);
    std::thread writer(Feed, pair[1], pair[0], bytes, pieces);

    CString lastResponse;
    for (const Reply& reply : model) {
        SetLastError(0);
        const BOOL ok = client.ExpectReply(kExpected);
        FUZZ_CHECK(ok == (reply.code == kExpected), "reply judged against its code wrongly");
        if (ok) {
            FUZZ_CHECK(GetLastError() == 0, "accepted reply changed the error value");
            FUZZ_CHECK(client.GetLastCommandResponse() == lastResponse,
                       "accepted reply changed LastCommandResponse");
        } else {
            FUZZ_CHECK(GetLastError() == WSAEPROTONOSUPPORT, "refused reply without 10043");
            lastResponse = client.GetLastCommandResponse();
            FUZZ_CHECK(lastResponse.View() == reply.text, "refused reply's text differs");
        }
    }
    FUZZ_CHECK(!client.ExpectReply(kExpected), "a reply read where none was complete");
    FUZZ_CHECK(GetLastError() == WSAETIMEDOUT, "incomplete reply without 10060");
    FUZZ_CHECK(client.GetLastCommandResponse().View() == rest, "incomplete reply's text differs");

    writer.join();
    close(pair[1]);
    return 0;
}

/*
 * Assembles Message-ID values from a domain and a left part that sets each one apart.
 * ChooseMessageIdDomain yields a domain that NewMessageId can join to the current time and the
 * bytes FillRandom supplies. The only state that outlives a call is FillRandom's atomic count,
 * touched when the random source fails, so threads need no lock.
 */
#include "message/message_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "message/host_name.h"

namespace larkpost {
namespace {

// Fills `bytes` from the system's random source (getrandom, which blocks only
// until the kernel's pool is first seeded). Where the source fails, the
// process id and a process-wide count stand in: still distinct on this host.
void FillRandom(unsigned char (&bytes)[kMessageIdRandomBytes]) {
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop asks for the rest; a signal's
    // interruption is retried, and other failures leave the loop with the array part-filled.
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    if (filled == sizeof bytes) {
        return;
    }
    static std::atomic<unsigned long long> count{0};
    // Two 8-byte values cover all 16 bytes, replacing whatever a partial read left there.
    const unsigned long long stand_in[2] = {static_cast<unsigned long long>(getpid()),
                                            count.fetch_add(1)};
    std::memcpy(bytes, stand_in, sizeof bytes);
}

}  // namespace

std::string ChooseMessageIdDomain(std::string_view localName, std::string_view sender) {
    if (!localName.empty()) {
        return std::string(localName);
    }
    const size_t at = sender.rfind('@');
    if (at != std::string_view::npos && IsDomainName(sender.substr(at + 1))) {
        return std::string(sender.substr(at + 1));
    }
    return kFallbackMessageIdDomain;
}

std::string NewMessageId(std::string_view domain) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    unsigned char random[kMessageIdRandomBytes];
    FillRandom(random);
    // Ten digits of seconds, two dots, six of microseconds and 32 hexadecimal digits make 50
    // characters, well within the buffer.
    char left[64];
    int length =
        std::snprintf(left, sizeof left, "%lld.%06lld.", static_cast<long long>(now / 1000000),
                      static_cast<long long>(now % 1000000));
    for (unsigned char byte : random) {
        length +=
            std::snprintf(left + length, sizeof left - static_cast<size_t>(length), "%02x", byte);
    }
    std::string id = "<";
    id.append(left, static_cast<size_t>(length));
    id += '@';
    id.append(domain);
    id += '>';
    return id;
}

}  // namespace larkpost

/*
 * Runs a throwaway redis-server as a child process for tests. The constructor makes a temporary
 * directory, picks a TCP port or a socket path in that directory, and calls Launch, which forks,
 * execs and polls with PING until the server replies. The port, paths and extra arguments stay in
 * the object, so Restart brings the server back at the same address. The destructor kills the
 * child before deleting the directory.
 */
#include "tests/gateway/shared_state/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace larkpost::testing {
namespace {

constexpr auto kStartBound = std::chrono::seconds(20);  // a loaded machine starts it in under 1 s

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // sin_port is still zero here, so the kernel picks a free port and getsockname reads it back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Sends PING and reads the first reply line: "+PONG" when it serves.
bool Pings(int port, const std::string& socketPath) {
    int fd = -1;
    if (socketPath.empty()) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return false;
        }
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return false;
        }
    }
    const char ping[] = "PING\r\n";
    char reply[64] = {};
    // sizeof counts the closing NUL: 7 bytes for ping, of which 6 are sent. Reading at most 63
    // bytes into the zeroed reply keeps it terminated for strncmp.
    const bool ok = write(fd, ping, sizeof ping - 1) == sizeof ping - 1 &&
                    read(fd, reply, sizeof reply - 1) > 0;
    close(fd);
    // "-NOAUTH" answers too: a server with a password serves.
    return ok && (std::strncmp(reply, "+PONG", 5) == 0 || reply[0] == '-');
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra, bool unixSocket)
    : m_extra(std::move(extra)) {
    // A writable array, because mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/larkpost-redis-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_reason = "cannot make a directory for redis-server";
        return;
    }
    m_dir = pattern;
    if (unixSocket) {
        m_socket = m_dir + "/redis.sock";
    } else {
        m_port = FreeLoopbackPort();
    }
    // Checked before forking so that a missing binary gets its own reason; m_pid stays -1 and
    // Started() is false.
    if (access("/usr/bin/redis-server", X_OK) != 0) {
        m_reason = "redis-server is not installed (scripts/install-deps.sh test)";
        return;
    }
    Launch();
}

bool RedisServer::Launch() {
    m_ready = false;
    // With a Unix socket m_port is still 0, which tells redis-server not to listen on TCP. The
    // empty --save and --appendonly no turn persistence off, so a restarted server comes back
    // empty.
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(m_port), "--save", "",
        "--appendonly", "no",     "--daemonize",          "no",     "--dir",
        m_dir};
    if (m_socket.empty()) {
        args.insert(args.end(), {"--bind", "127.0.0.1"});
    } else {
        args.insert(args.end(), {"--unixsocket", m_socket});
    }
    args.insert(args.end(), m_extra.begin(), m_extra.end());
    m_pid = fork();
    if (m_pid == 0) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Its log is of no use to the test.
        freopen("/dev/null", "w", stdout);
        execv("/usr/bin/redis-server", argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Pings(m_port, m_socket)) {
            m_ready = true;
            return true;
        }
        int status = 0;
        // WNOHANG returns 0 while the child runs and its pid once it has ended, a failed exec
        // included. That call reaps it, so m_pid is cleared to keep Stop from signalling a pid the
        // system may have reused.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_reason = "redis-server ended at its start";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child may still be running, so m_pid is kept for Stop to kill it.
    m_reason = "redis-server did not answer within its start bound";
    return false;
}

std::string RedisServer::Address() const {
    return m_socket.empty() ? "redis://127.0.0.1:" + std::to_string(m_port) : "unix:" + m_socket;
}

void RedisServer::Pause() {
    kill(m_pid, SIGSTOP);
}

void RedisServer::Resume() {
    kill(m_pid, SIGCONT);
}

void RedisServer::Stop() {
    if (m_pid > 0) {
        // SIGKILL also ends a server that Pause has stopped.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

bool RedisServer::Restart() {
    Stop();
    return Launch();
}

RedisServer::~RedisServer() {
    Stop();
    if (!m_dir.empty()) {
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

}  // namespace larkpost::testing

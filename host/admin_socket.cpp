// The admin socket's server thread and its client.
#include "host/admin_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace larkpost {

namespace {

// Carries one text command per connection over a Unix stream socket and brings the answer back.
// Start binds the socket and runs Serve on a thread, which takes clients one at a time:
// ReadCommand, the handler, WriteAll, close. Stop wakes that thread through the m_wake pipe, joins
// it and removes the socket file. On the client side the Run functions join their arguments into
// one line, and SendAdminCommand sends it, splits the status line from the text, prints the text
// and turns the status into an exit code.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path needs room for its NUL as well: with Linux's 108 bytes of sun_path, 107 characters
    // are the most.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads one line of at most kMaxAdminCommandBytes within the time-out; "" on failure.
std::string ReadCommand(int fd) {
    std::string line;
    char chunk[kMaxAdminCommandBytes];
    while (line.find('\n') == std::string::npos && line.size() <= kMaxAdminCommandBytes) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kAdminReadTimeoutMs) <= 0) {
            return {};
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        line.append(chunk, static_cast<size_t>(got));
    }
    const size_t end = line.find('\n');
    // A line just within the limit can still take a whole chunk more, so a newline may turn up
    // past the limit and its place is checked again. Text after the newline is dropped.
    return end == std::string::npos || end > kMaxAdminCommandBytes ? std::string()
                                                                    : line.substr(0, end);
}

void WriteAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // Without MSG_NOSIGNAL a peer that has already closed would end the process with SIGPIPE.
        // A send may also take only part of the text, hence the loop.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

std::string DefaultAdminSocketPath() {
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    std::string dir(runtime);
    dir = dir.substr(0, dir.find(':'));  // several directories: the first
    return dir + "/" + kAdminSocketName;
}

std::string ClientAdminSocketPath() {
    const std::string runtime = DefaultAdminSocketPath();
    return runtime.empty() ? std::string(kServiceAdminSocketPath) : runtime;
}

AdminSocket::~AdminSocket() {
    Stop();
}

bool AdminSocket::Start(const std::string& path, Handler handler, std::string* error) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        *error = "admin socket " + path + ": the path is empty or too long";
        return false;
    }
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Descriptors opened before a failure here stay in the members, where Stop closes them.
    if (m_listener < 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = "admin socket " + path + ": " + std::strerror(errno);
        return false;
    }
    // bind fails with EADDRINUSE when the path exists, even if nobody listens on it.
    unlink(path.c_str());  // a socket a killed service left
    // With this mask the socket file is made as 0600 (0777 without 0177), so there is no moment
    // before the chmod when others could connect. The mask belongs to the whole process: files
    // other threads create before it is restored get it too.
    const mode_t before = umask(0177);
    const int bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(before);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(m_listener, 8) != 0) {
        *error = "admin socket " + path + ": " + std::strerror(errno);
        close(m_listener);
        m_listener = -1;
        return false;
    }
    m_path = path;
    // Serve reads the handler without a lock, so it has to be in place before the thread starts.
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void AdminSocket::Stop() {
    if (m_thread.joinable()) {
        // Serve polls without a time-out, and this byte is what ends its wait. A command in
        // progress is finished first. The join must come before the descriptors are closed,
        // because the thread still uses them.
        const char byte = 0;
        (void)!write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    for (int* fd : {&m_listener, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (!m_path.empty()) {
        unlink(m_path.c_str());
        m_path.clear();
    }
}

void AdminSocket::Serve() {
    for (;;) {
        pollfd ready[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe is looked at before the listener, so a client waiting at shutdown is not
        // served.
        if (ready[1].revents != 0) {
            return;
        }
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const std::string command = ReadCommand(client);
        WriteAll(client, command.empty() ? std::string("ERR 87\nno command\n")
                                         : m_handler(command));
        // The answer carries no length; the client reads until this close.
        close(client);
    }
}

namespace {

// Sends `command` to the service at `path` and prints its answer.
int SendAdminCommand(const std::string& path, const std::string& command);

}  // namespace

int RunQueueCommand(int argc, char** argv) {
    std::string path = ClientAdminSocketPath();
    std::string command;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--admin-socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (word == "--body") {
            // The service gets a plain word: "show 7 --body" is sent as "show 7 body".
            command += " body";
        } else {
            command += (command.empty() ? "" : " ") + word;
        }
    }
    // The service reads up to the first newline, so one inside an argument would cut the command
    // short.
    if (command.empty() || command.find('\n') != std::string::npos) {
        std::cerr << "usage: larkpost-host queue [--admin-socket PATH] list | show ID [--body] "
                     "| retry ID|all | delete ID\n";
        return kQueueRefused;
    }
    return SendAdminCommand(path, command);
}

namespace {

// `larkpost-host WORD [--admin-socket PATH] COMMAND...`, sent as
// "WORD COMMAND..." (a store's commands: submissions, webhooks).
int RunWordCommand(const std::string& word, const char* usage, int argc, char** argv) {
    std::string path = ClientAdminSocketPath();
    std::string command = word;
    bool any = false;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--admin-socket" && i + 1 < argc) {
            path = argv[++i];
        } else {
            command += " " + argument;
            any = true;
        }
    }
    // ReadCommand gives up on a line over this limit, so a longer command is refused here, where
    // the usage can be shown.
    if (!any || command.find_first_of("\r\n") != std::string::npos ||
        command.size() > kMaxAdminCommandBytes) {
        std::cerr << usage;
        return kQueueRefused;
    }
    return SendAdminCommand(path, command);
}

}  // namespace

int RunSubmissionsCommand(int argc, char** argv) {
    return RunWordCommand("submissions",
                          "usage: larkpost-host submissions [--admin-socket PATH] export --form "
                          "NAME [--since T] [--format csv|jsonl] | list [--form NAME] | show ID "
                          "| delete ID|--before T\n",
                          argc, argv);
}

int RunWebhooksCommand(int argc, char** argv) {
    return RunWordCommand("webhooks",
                          "usage: larkpost-host webhooks [--admin-socket PATH] list "
                          "| enable FORM URL\n",
                          argc, argv);
}

namespace {

int SendAdminCommand(const std::string& path, const std::string& command) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        std::cerr << "larkpost-host: no admin socket: give --admin-socket PATH\n";
        return kQueueRefused;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "larkpost-host: cannot reach the service at " << path << ": "
                  << std::strerror(errno) << "\n";
        if (fd >= 0) {
            close(fd);
        }
        return kQueueUnreachable;
    }
    WriteAll(fd, command + "\n");
    // The status line first; the text after it goes out as it arrives, so
    // that a long answer (an export) is never held here whole.
    std::string status;
    std::string first;  // what came with the status line, after it
    char chunk[64 * 1024];
    ssize_t got = 0;
    while (status.empty() && (got = read(fd, chunk, sizeof chunk)) > 0) {
        first.append(chunk, static_cast<size_t>(got));
        const size_t end = first.find('\n');
        if (end != std::string::npos) {
            status = first.substr(0, end);
            // What follows the status line in the same read is answer text and is kept:
            // "OK\nform=a" leaves "form=a" in `first`.
            first.erase(0, end + 1);
        } else if (first.size() > kMaxAdminCommandBytes) {
            break;  // no status line: no service of ours
        }
    }
    const bool ok = status == "OK";
    std::ostream& out = ok ? std::cout : std::cerr;
    bool any = !first.empty();
    if (!ok && !status.empty()) {
        out << "larkpost-host: ";
    }
    if (!status.empty()) {
        out.write(first.data(), static_cast<std::streamsize>(first.size()));
        while ((got = read(fd, chunk, sizeof chunk)) > 0) {
            out.write(chunk, got);
            any = true;
        }
    }
    close(fd);
    if (ok) {
        std::cout.flush();
        // After the flush the stream's state shows whether all the output could be written, so an
        // export cut off by a full disk does not end as a success.
        return std::cout ? kQueueDone : kQueueRefused;
    }
    if (status.empty() || !any) {
        // When there was a status, the "larkpost-host: " prefix has already been printed above.
        std::cerr << (status.empty() ? "larkpost-host: " : "") << "no answer from the service\n";
    }
    if (status.empty()) {
        return kQueueUnreachable;
    }
    // 1168 is ERROR_NOT_FOUND, which the webhook commands also return for a webhook that is not
    // disabled.
    return status == "ERR 1168" ? kQueueNoSuchMessage : kQueueRefused;
}

}  // namespace

}  // namespace larkpost

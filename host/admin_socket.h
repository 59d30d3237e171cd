// The operator's way into the running service: a Unix socket (mode 0600)
// that takes one command line a connection and answers it (the module's
// LarkpostQueue), served by one thread of its own; and the client side,
// `larkpost-host queue|submissions|webhooks ...`, that sends a command and
// prints the answer.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace larkpost {

// A command is short: "delete 123", or at the longest "webhooks enable FORM
// URL" with the longest URL a policy takes (2048 bytes).
constexpr size_t kMaxAdminCommandBytes = 4096;
constexpr int kAdminReadTimeoutMs = 2000;               // a client's command, whole, within it
constexpr const char* kAdminSocketName = "admin.sock";  // under the runtime directory

// The exit codes of `larkpost-host queue`, `submissions` and `webhooks`.
constexpr int kQueueDone = 0;
constexpr int kQueueNoSuchMessage = 1;
constexpr int kQueueRefused = 2;      // a usage error, or the command was refused
constexpr int kQueueUnreachable = 3;  // no service answers on the socket

// The default socket path: $RUNTIME_DIRECTORY/admin.sock (systemd's
// RuntimeDirectory), or "" when the variable is not set.
std::string DefaultAdminSocketPath();

// The service unit's socket (RuntimeDirectory=larkpost), where an
// operator's shell, which has no $RUNTIME_DIRECTORY, finds the service.
constexpr const char* kServiceAdminSocketPath = "/run/larkpost/admin.sock";

// The socket `larkpost-host queue` and `submissions` reach without
// --admin-socket: DefaultAdminSocketPath(), else kServiceAdminSocketPath.
std::string ClientAdminSocketPath();

class AdminSocket {
  public:
    // The answer to one command: "OK\n" or "ERR CODE\n", then the text.
    using Handler = std::function<std::string(const std::string& command)>;

    AdminSocket() = default;
    ~AdminSocket();  // Stop
    AdminSocket(const AdminSocket&) = delete;
    AdminSocket& operator=(const AdminSocket&) = delete;

    // Binds `path` (a stale socket there is replaced), mode 0600, and starts
    // serving. False with the reason.
    bool Start(const std::string& path, Handler handler, std::string* error);
    // Stops serving and removes the socket file.
    void Stop();

  private:
    void Serve();

    std::string m_path;
    Handler m_handler;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// `larkpost-host queue [--admin-socket PATH] COMMAND...`: argv after
// "queue". Prints the answer; returns one of the exit codes above.
int RunQueueCommand(int argc, char** argv);

// `larkpost-host submissions [--admin-socket PATH] COMMAND...`: argv after
// "submissions", sent as "submissions COMMAND...". Prints the answer to
// stdout byte for byte (an export's byte-order mark and CR LF kept);
// returns one of the exit codes above.
int RunSubmissionsCommand(int argc, char** argv);

// `larkpost-host webhooks [--admin-socket PATH] COMMAND...`: argv after
// "webhooks", sent as "webhooks COMMAND...". As above.
int RunWebhooksCommand(int argc, char** argv);

}  // namespace larkpost

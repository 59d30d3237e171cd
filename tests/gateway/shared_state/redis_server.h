// A private redis-server for a test: started on a free loopback port (or a
// Unix socket only) without persistence, waited for until it answers PING,
// paused and resumed with SIGSTOP and SIGCONT, and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace larkpost::testing {

class RedisServer {
  public:
    // Starts it with `extra` arguments (say --requirepass). Started() false
    // when redis-server is missing or never answered; Reason() says which.
    explicit RedisServer(std::vector<std::string> extra = {}, bool unixSocket = false);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    bool Started() const { return m_pid > 0 && m_ready; }
    const std::string& Reason() const { return m_reason; }
    int Port() const { return m_port; }
    const std::string& SocketPath() const { return m_socket; }
    // "redis://127.0.0.1:PORT" or "unix:PATH", as shared-state takes it.
    std::string Address() const;

    void Pause();   // SIGSTOP: connects still succeed, nothing answers
    void Resume();  // SIGCONT
    void Stop();    // SIGKILL, reaped
    // Starts it again on the same port or socket.
    bool Restart();

  private:
    bool Launch();

    std::vector<std::string> m_extra;
    int m_port = 0;
    std::string m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_ready = false;
    std::string m_reason;
};

}  // namespace larkpost::testing

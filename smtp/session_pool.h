// SessionPool: the idle SMTP sessions kept for reuse with a relay, each
// greeted (and secured and logged in, when its relay asks for that), known by
// the relay as its caller names it; the socket layer alone resolves that name.
// Shared by every request thread: a mutex guards the list only, and every
// network wait (the check that a session is still open, a QUIT) happens with
// the session out of the list and the lock released. A thread of its own ends
// the sessions that stay idle too long; Close, or destruction, ends the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows_types.h"

class CMailClient;

namespace larkpost {

struct SessionLimits {
    size_t sessions = 0;   // idle sessions kept at most
    DWORD idleMs = 30000;  // a session idle longer is ended with QUIT
    int maxMails = 100;    // a session that has carried this many mails is ended with QUIT
};

class SessionPool {
  public:
    explicit SessionPool(const SessionLimits& limits);
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;
    // Close.
    ~SessionPool();

    // A kept session with `relay`, the one used last first, that the server
    // has not closed meanwhile; null when there is none. Sessions found
    // closed are dropped, those idle too long ended with QUIT, on the way.
    std::unique_ptr<CMailClient> Take(std::string_view relay);

    // Keeps `session`, connected and after a delivered mail, for the next
    // Take of `relay`, without any work the giver left for its waits; ends
    // it with QUIT instead when it has carried maxMails mails, when
    // `sessions` are kept already, or once the pool is closed.
    void Give(std::string_view relay, std::unique_ptr<CMailClient> session);

    // Ends every kept session with QUIT and stops the idle thread; a
    // session given back later is ended at once. A second call does nothing.
    void Close();

    // Sessions kept now.
    size_t IdleCount() const;

  private:
    using Clock = std::chrono::steady_clock;

    struct Idle {
        std::string relay;
        std::unique_ptr<CMailClient> session;
        Clock::time_point since;
    };

    // Ends the sessions that have been idle too long, for good; runs on its
    // own thread until Close.
    void EndIdleSessions();
    // Moves the sessions idle too long at `now` out of the list (lock held).
    std::vector<std::unique_ptr<CMailClient>> TakeExpired(Clock::time_point now);

    const SessionLimits m_limits;
    const Clock::duration m_idleLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Idle> m_idle;  // oldest first
    bool m_closed = false;
    std::thread m_reaper;
};

}  // namespace larkpost

/*
 * Keeps idle sessions in a list ordered by age: Give appends at the back, Take searches from
 * there, and the front holds the next deadline. A session is moved to a local owner before it is
 * checked or ended, so the mutex is free during those calls. The reaper thread sleeps on the
 * condition variable until the deadline; Close sets the closed flag, wakes the thread and joins
 * it.
 */
#include "smtp/session_pool.h"

#include <utility>

#include "platform/blocked_signals.h"
#include "smtp/mail_client.h"

namespace larkpost {

namespace {

// Ends sessions outside the pool's lock: QUIT, its reply, the close.
void EndAll(std::vector<std::unique_ptr<CMailClient>>& sessions) {
    for (std::unique_ptr<CMailClient>& session : sessions) {
        session->Disconnect();
    }
    sessions.clear();
}

}  // namespace

SessionPool::SessionPool(const SessionLimits& limits)
    : m_limits(limits),
      m_idleLimit(
          std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(limits.idleMs))) {
    // The idle thread leaves every signal to the threads of the process
    // that loaded the module.
    const AllSignalsBlocked blocked;
    // Started in the body, when every member the thread uses has been constructed.
    m_reaper = std::thread([this] { EndIdleSessions(); });
}

SessionPool::~SessionPool() {
    Close();
}

std::vector<std::unique_ptr<CMailClient>> SessionPool::TakeExpired(Clock::time_point now) {
    std::vector<std::unique_ptr<CMailClient>> expired;
    size_t count = 0;
    // The order by age lets the scan stop at the first session still within the limit. With idleMs
    // 30000, a session idle for exactly 30000 ms is already taken.
    while (count < m_idle.size() && now - m_idle[count].since >= m_idleLimit) {
        expired.push_back(std::move(m_idle[count].session));
        ++count;
    }
    m_idle.erase(m_idle.begin(), m_idle.begin() + static_cast<std::ptrdiff_t>(count));
    return expired;
}

std::unique_ptr<CMailClient> SessionPool::Take(std::string_view relay) {
    for (;;) {
        std::unique_ptr<CMailClient> session;
        std::vector<std::unique_ptr<CMailClient>> expired;
        {
            std::lock_guard lock(m_mutex);
            expired = TakeExpired(Clock::now());
            for (size_t i = m_idle.size(); i-- > 0;) {
                if (m_idle[i].relay == relay) {
                    session = std::move(m_idle[i].session);
                    m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
        }
        EndAll(expired);
        // Each failed check has taken one session off the list, so the loop moves on to older ones
        // and returns null when none match.
        if (session == nullptr || session->IsSessionOpen()) {
            return session;
        }
        // The server ended it meanwhile (closed, or said 421): its QUIT
        // meets the close at once. Look for another.
        session->Disconnect();
    }
}

void SessionPool::Give(std::string_view relay, std::unique_ptr<CMailClient> session) {
    if (session == nullptr) {
        return;
    }
    // The giver's work must never run in a later taker's wait.
    session->SetWorkWhileWaiting(nullptr);
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed && m_idle.size() < m_limits.sessions &&
            session->GetMailCount() < m_limits.maxMails) {
            const bool wasEmpty = m_idle.empty();
            // The time is read under the lock, so entries go in by rising `since`, which
            // TakeExpired and the idle thread rely on.
            m_idle.push_back({std::string(relay), std::move(session), Clock::now()});
            // With other sessions held, the front and its deadline are unchanged, and the thread's
            // current wait still fits.
            if (wasEmpty) {
                m_changed.notify_all();  // the idle thread has a deadline again
            }
            return;
        }
    }
    session->Disconnect();
}

void SessionPool::Close() {
    std::vector<std::unique_ptr<CMailClient>> all;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_closed = true;
        for (Idle& idle : m_idle) {
            all.push_back(std::move(idle.session));
        }
        m_idle.clear();
    }
    m_changed.notify_all();
    // Joined with the lock released, since the thread must retake it to see m_closed and leave.
    if (m_reaper.joinable()) {
        m_reaper.join();
    }
    EndAll(all);
}

size_t SessionPool::IdleCount() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size();
}

void SessionPool::EndIdleSessions() {
    std::unique_lock lock(m_mutex);
    while (!m_closed) {
        if (m_idle.empty()) {
            m_changed.wait(lock);
            continue;
        }
        // Computed anew after each wake-up, because Take may have removed the front session
        // meanwhile.
        const Clock::time_point deadline = m_idle.front().since + m_idleLimit;
        if (Clock::now() < deadline) {
            m_changed.wait_until(lock, deadline);
            continue;
        }
        std::vector<std::unique_ptr<CMailClient>> expired = TakeExpired(Clock::now());
        lock.unlock();
        EndAll(expired);
        lock.lock();
    }
}

}  // namespace larkpost

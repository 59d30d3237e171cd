// The metrics listener's open connections and their whole-request deadlines:
// a connection must deliver each request within a deadline counted from its
// start (or from the end of the previous answer), however it spaces its
// bytes, and when the last slot fills, the waiting connection with the
// earliest deadline is cut so that a scrape always finds room. Insert and
// the stage changes come from the listener's thread, Sweep from another; all
// under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larkpost {

struct MetricsConnection {
    int fd = -1;
    // Monotonic ms after which the connection is cut; 0 while its request is
    // being answered, or once it has been cut.
    int64_t deadline_ms = 0;
};

class MetricsConnectionTable {
  public:
    // `slots`: the listener's connection limit; `request_deadline_ms`: the
    // time a connection has to deliver a whole request.
    MetricsConnectionTable(size_t slots, int64_t request_deadline_ms);

    // Registers a connection that starts waiting for its request now. When
    // it takes the last slot, shuts down the waiting connection with the
    // earliest deadline (never this one); the listener then closes it.
    void Insert(MetricsConnection* connection, int64_t now_ms);
    // Before the listener closes the socket, so no later Sweep or eviction
    // shuts down a descriptor that has been reused.
    void Remove(MetricsConnection* connection);
    // The whole request is in: no deadline while it is answered.
    void StartAnswer(MetricsConnection* connection);
    // The answer is sent: the next request has a deadline of its own.
    void EndAnswer(MetricsConnection* connection, int64_t now_ms);
    // Shuts down every connection past its deadline; returns how many.
    size_t Sweep(int64_t now_ms);
    // Connections registered and not yet removed (cut ones among them).
    size_t Count() const;

  private:
    // The waiting connection with the earliest deadline, other than `spare`.
    MetricsConnection* OldestWaiting(const MetricsConnection* spare) const;
    static void Cut(MetricsConnection* connection);

    const size_t m_slots;
    const int64_t m_request_deadline_ms;
    mutable std::mutex m_mutex;
    std::vector<MetricsConnection*> m_open;
};

}  // namespace larkpost

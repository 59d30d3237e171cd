/*
 * Tracks connections by pointer and cuts those that keep the listener waiting too long. A non-zero
 * deadline_ms means a connection is waiting for a request; zero means it is being answered or was
 * cut. The public methods take the lock, while OldestWaiting and Cut rely on their caller holding
 * it. A cut connection stays listed until Remove.
 */
#include "host/http/metrics_connections.h"

#include <sys/socket.h>

#include <algorithm>

namespace larkpost {

MetricsConnectionTable::MetricsConnectionTable(size_t slots, int64_t request_deadline_ms)
    : m_slots(slots), m_request_deadline_ms(request_deadline_ms) {
    m_open.reserve(slots + 1);  // the library never holds more than its limit
}

void MetricsConnectionTable::Insert(MetricsConnection* connection, int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    connection->deadline_ms = now_ms + m_request_deadline_ms;
    m_open.push_back(connection);
    // Cut connections are still listed, so only live ones are counted, the new one included. With
    // 4 slots, the fourth live connection causes a cut, if another one is waiting.
    const size_t live = static_cast<size_t>(std::count_if(
        m_open.begin(), m_open.end(), [](const MetricsConnection* c) { return c->fd >= 0; }));
    if (live >= m_slots) {
        if (MetricsConnection* oldest = OldestWaiting(connection)) {
            Cut(oldest);
        }
    }
}

void MetricsConnectionTable::Remove(MetricsConnection* connection) {
    std::lock_guard lock(m_mutex);
    auto found = std::find(m_open.begin(), m_open.end(), connection);
    // The last entry fills the gap; order is free to change because OldestWaiting compares
    // deadlines, not positions.
    if (found != m_open.end()) {
        *found = m_open.back();
        m_open.pop_back();
    }
}

void MetricsConnectionTable::StartAnswer(MetricsConnection* connection) {
    std::lock_guard lock(m_mutex);
    if (connection->fd >= 0) {
        connection->deadline_ms = 0;
    }
}

void MetricsConnectionTable::EndAnswer(MetricsConnection* connection, int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    if (connection->fd >= 0) {
        connection->deadline_ms = now_ms + m_request_deadline_ms;
    }
}

size_t MetricsConnectionTable::Sweep(int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    size_t cut = 0;
    for (MetricsConnection* c : m_open) {
        // The deadline itself is still in time: with 5000, the cut comes from 5001 on.
        if (c->fd >= 0 && c->deadline_ms != 0 && now_ms > c->deadline_ms) {
            Cut(c);
            ++cut;
        }
    }
    return cut;
}

size_t MetricsConnectionTable::Count() const {
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

MetricsConnection* MetricsConnectionTable::OldestWaiting(const MetricsConnection* spare) const {
    MetricsConnection* oldest = nullptr;
    for (MetricsConnection* c : m_open) {
        if (c != spare && c->fd >= 0 && c->deadline_ms != 0 &&
            (oldest == nullptr || c->deadline_ms < oldest->deadline_ms)) {
            oldest = c;
        }
    }
    return oldest;
}

void MetricsConnectionTable::Cut(MetricsConnection* connection) {
    // The listener sees the end on its next read and closes the connection.
    shutdown(connection->fd, SHUT_RDWR);
    // Marks the connection as cut, so later sweeps and stage changes pass over it.
    connection->fd = -1;
    connection->deadline_ms = 0;
}

}  // namespace larkpost

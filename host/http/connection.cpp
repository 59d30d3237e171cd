/*
 * Links the open connections through their own prev and next pointers, newest first, and shuts
 * down the sockets of late ones. The table doesn't own its entries, so Remove has to come before a
 * connection is freed.
 */
#include "host/http/connection.h"

#include <sys/socket.h>

namespace larkpost {

void ConnectionTable::Insert(HttpConnection* connection) {
    std::lock_guard lock(m_mutex);
    connection->prev = nullptr;
    connection->next = m_head;
    if (m_head != nullptr) {
        m_head->prev = connection;
    }
    m_head = connection;
    m_count.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionTable::Remove(HttpConnection* connection) {
    // Called before the library closes the socket, so Sweep never shuts down
    // a descriptor that has been reused by another connection.
    std::lock_guard lock(m_mutex);
    if (connection->prev != nullptr) {
        connection->prev->next = connection->next;
    } else if (m_head == connection) {
        m_head = connection->next;
    }
    if (connection->next != nullptr) {
        connection->next->prev = connection->prev;
    }
    connection->prev = connection->next = nullptr;
    m_count.fetch_sub(1, std::memory_order_relaxed);
}

size_t ConnectionTable::Sweep(int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    size_t closed = 0;
    for (HttpConnection* c = m_head; c != nullptr; c = c->next) {
        int64_t deadline = c->deadline_ms.load(std::memory_order_relaxed);
        // With a deadline of 5000, a sweep at 5000 leaves the connection open and one at 5001
        // shuts it down.
        if (deadline != 0 && now_ms > deadline && c->fd >= 0) {
            // The connection's thread changes the deadline without the lock. If it did so since
            // the load, the exchange fails and the connection is spared; the stored 0 keeps later
            // sweeps from shutting it down again.
            if (c->deadline_ms.compare_exchange_strong(deadline, 0)) {
                shutdown(c->fd, SHUT_RDWR);
                ++closed;
            }
        }
    }
    return closed;
}

}  // namespace larkpost

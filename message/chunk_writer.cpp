#include "message/chunk_writer.h"

#include <cstring>

namespace larkpost {

bool ChunkWriter::Hand(const char* data, size_t length) {
    if (m_failed) {
        return false;
    }
    if (length > 0 && !Deliver(data, length)) {
        // From now on every write finds the buffer full and fails here.
        m_failed = true;
        m_size = 0;
        m_used = 0;
    }
    return !m_failed;
}

bool ChunkWriter::Flush() {
    const size_t used = m_used;
    m_used = 0;
    return Hand(m_buffer, used);
}

bool ChunkWriter::Put(const char* data, size_t length) {
    if (m_failed) {
        return false;
    }
    if (length <= m_size - m_used) {
        if (length > 0) {
            std::memcpy(m_buffer + m_used, data, length);
            m_used += length;
        }
        return true;
    }
    if (length >= m_size) {
        return Flush() && Hand(data, length);
    }
    // Fill the buffer, hand it on, and keep the rest.
    const size_t first = m_size - m_used;
    std::memcpy(m_buffer + m_used, data, first);
    m_used = m_size;
    if (!Flush()) {
        return false;
    }
    std::memcpy(m_buffer, data + first, length - first);
    m_used = length - first;
    return true;
}

}  // namespace larkpost

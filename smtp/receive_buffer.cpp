#include "smtp/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace larkpost {

char* ReceiveBuffer::PrepareAppend(size_t minimum, size_t& room) {
    if (m_bytes.size() - m_end < minimum && m_start > 0) {
        // Move the held bytes to the front before growing.
        std::memmove(m_bytes.data(), m_bytes.data() + m_start, Size());
        m_end -= m_start;
        m_start = 0;
    }
    if (m_bytes.size() - m_end < minimum) {
        // Doubling alone would leave an empty vector at 0.
        m_bytes.resize(std::max(m_bytes.size() * 2, m_end + minimum));
    }
    room = m_bytes.size() - m_end;
    return m_bytes.data() + m_end;
}

void ReceiveBuffer::CommitAppend(size_t count) {
    m_end += std::min(count, m_bytes.size() - m_end);
}

void ReceiveBuffer::Consume(size_t count) {
    m_start += std::min(count, Size());
    // Once emptied, the next append has the whole vector without a move.
    if (m_start == m_end) {
        m_start = 0;
        m_end = 0;
    }
}

void ReceiveBuffer::ShrinkToBase() {
    const size_t held = Size();
    const size_t base = std::max(kReceiveBaseBytes, held);
    if (m_bytes.capacity() <= base) {
        return;
    }
    std::vector<char> smaller(base);
    std::memcpy(smaller.data(), Data(), held);
    m_bytes.swap(smaller);
    m_start = 0;
    m_end = held;
}

void ReceiveBuffer::Clear() {
    m_start = 0;
    m_end = 0;
}

}  // namespace larkpost

/*
 * Keeps bytes in one malloc block that grows by doubling, with m_size never above m_capacity. The
 * block must come from the malloc family, since Release gives it to a caller who calls free().
 */
#include "host/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace larkpost {

namespace {
constexpr size_t kFirstCapacity = 4096;  // one page: most bodies fit at once
}  // namespace

ByteBuffer::~ByteBuffer() {
    std::free(m_data);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

bool ByteBuffer::Reserve(size_t capacity) {
    if (capacity <= m_capacity) {
        return true;
    }
    // On failure realloc leaves the old block valid, so m_data is replaced after the check and the
    // contents survive.
    char* grown = static_cast<char*>(std::realloc(m_data, capacity));
    if (grown == nullptr) {
        return false;
    }
    m_data = grown;
    m_capacity = capacity;
    return true;
}

bool ByteBuffer::Append(const void* bytes, size_t size) {
    if (size == 0) {
        return true;
    }
    // The subtraction can't wrap, while m_size + size can.
    if (size > m_capacity - m_size) {
        size_t wanted = m_size + size;
        if (wanted < m_size) {
            return false;  // overflow
        }
        size_t grown = m_capacity < kFirstCapacity ? kFirstCapacity : m_capacity;
        while (grown < wanted) {
            // For 10000 bytes, 4096 grows to 8192, then 16384. Where doubling would wrap, the
            // exact size is taken, which also ends the loop.
            grown = grown * 2 > grown ? grown * 2 : wanted;
        }
        if (!Reserve(grown)) {
            return false;
        }
    }
    std::memcpy(m_data + m_size, bytes, size);
    m_size += size;
    return true;
}

void ByteBuffer::Reset() {
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

char* ByteBuffer::Release() {
    char* out = m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    return out;
}

}  // namespace larkpost

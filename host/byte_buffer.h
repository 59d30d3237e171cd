// A growable byte buffer on malloc, so a finished body can be handed to the
// network library without a copy (it frees it with free()). One owner at a
// time; not shared between threads while it changes.
#pragma once

#include <cstddef>

namespace larkpost {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Makes room for `capacity` bytes in all. False when memory runs out.
    bool Reserve(size_t capacity);
    // Appends `size` bytes. False when memory runs out (nothing is appended).
    bool Append(const void* bytes, size_t size);
    // Forgets the contents but keeps the memory for the next use.
    void Clear() { m_size = 0; }
    // Frees the memory as well.
    void Reset();
    // Hands the memory to the caller, who frees it with free(); the buffer is
    // left empty. Null when nothing was ever allocated.
    char* Release();

  private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace larkpost

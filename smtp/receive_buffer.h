// The bytes received from a peer and not yet taken by a reader: a reply's
// bytes while it arrives, and whatever followed a complete reply, kept for the
// next read. Grows geometrically while a long reply arrives, and is brought
// back to its base size between mails; one thread at a time.
#pragma once

#include <cstddef>
#include <vector>

namespace larkpost {

// The room a reply's read starts with; most replies fit in it whole.
constexpr size_t kReceiveBaseBytes = 4096;

class ReceiveBuffer {
  public:
    const char* Data() const { return m_bytes.data() + m_start; }
    size_t Size() const { return m_end - m_start; }

    // Makes room for at least `minimum` bytes after those held and returns
    // where they go; `room` gets the space there. CommitAppend then keeps
    // the `count` bytes written.
    char* PrepareAppend(size_t minimum, size_t& room);
    void CommitAppend(size_t count);

    // Drops the first `count` held bytes (at most Size()).
    void Consume(size_t count);
    void Clear();

    // Gives back the room a long reply made beyond kReceiveBaseBytes (or the
    // bytes held, if more), keeping the held bytes: a kept session waits for
    // its next mail with a buffer no larger than a new session's.
    void ShrinkToBase();
    // The bytes of memory the buffer holds now.
    size_t Capacity() const { return m_bytes.capacity(); }

  private:
    std::vector<char> m_bytes;
    size_t m_start = 0;  // first held byte
    size_t m_end = 0;    // one past the last held byte
};

}  // namespace larkpost

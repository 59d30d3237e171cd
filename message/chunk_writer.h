// ChunkWriter: a fixed buffer that text producers write into and that hands
// its bytes on (to a socket, to a string) each time it fills, so that a large
// text leaves in bounded pieces without a whole copy of it anywhere. Once
// the receiver has failed, every later write fails at once. One thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

class ChunkWriter {
  public:
    // Writes through `buffer` of `size` bytes (0: every write goes straight on).
    ChunkWriter(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    virtual ~ChunkWriter() = default;

    bool Put(char ch) {
        if (m_used == m_size && !Flush()) {
            return false;
        }
        if (m_size == 0) {
            return Hand(&ch, 1);
        }
        m_buffer[m_used++] = ch;
        return true;
    }

    // Copies `length` bytes in; a block larger than the buffer goes on as
    // it is, after what the buffer holds.
    bool Put(const char* data, size_t length);
    bool Put(std::string_view text) { return Put(text.data(), text.size()); }

    // Hands on whatever the buffer holds. False once the receiver has failed.
    bool Flush();

    bool Failed() const { return m_failed; }

  protected:
    // Takes `length` bytes (never 0); false stops the writing.
    virtual bool Deliver(const char* data, size_t length) = 0;

  private:
    bool Hand(const char* data, size_t length);

    char* m_buffer;
    size_t m_size;  // bytes filled before a hand-over
    size_t m_used = 0;
    bool m_failed = false;
};

// A ChunkWriter that appends everything to a string, straight on or through
// `buffer` of `size` bytes.
class StringChunkWriter : public ChunkWriter {
  public:
    explicit StringChunkWriter(std::string* out, char* buffer = nullptr, size_t size = 0)
        : ChunkWriter(buffer, size), m_out(out) {}

  protected:
    bool Deliver(const char* data, size_t length) override {
        m_out->append(data, length);
        return true;
    }

  private:
    std::string* m_out;
};

}  // namespace larkpost

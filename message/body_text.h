// A body's preparation for the SMTP data stream, done in one pass from the
// typed text to its destination: every line end (CR LF, a lone CR, a lone LF)
// becomes CR LF, and a dot that begins a line gets one more dot before it,
// with no copy of the text in between. What SetBody stores, and what the
// transfer writes for a body it was only pointed to. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "message/chunk_writer.h"

namespace larkpost {

// What the header block and the transfer need to know of a body, read from
// its typed text as the prepared text would show it.
struct BodyShape {
    bool eightBit = false;      // a byte of 0x80 or above
    size_t longestLine = 0;     // of the prepared text, in octets before its CR LF
    size_t preparedLength = 0;  // of the whole prepared text
};

BodyShape MeasureBody(std::string_view typed);

// Writes the prepared text of `typed` to `out` (without flushing it). False
// when `out` failed.
bool WritePreparedBody(std::string_view typed, ChunkWriter& out);

}  // namespace larkpost

// A body's preparation for the SMTP data stream, done in one pass from the
// typed text to its destination: every line end (CR LF, a lone CR, a lone LF)
// becomes CR LF, and a dot that begins a line gets one more dot before it,
// with no copy of the text in between. What SetBody stores, and what the
// transfer writes for a body it was only pointed to. Pure; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "message/chunk_writer.h"

namespace larkpost {

// What the header block and the transfer need to know of a body, read from
// its typed text as the prepared text would show it.
struct BodyShape {
    bool eightBit = false;      // a byte of 0x80 or above
    bool utf8 = true;           // well-formed UTF-8, as plain ASCII is
    size_t longestLine = 0;     // of the prepared text, in octets before its CR LF
    size_t preparedLength = 0;  // of the whole prepared text
};

// How a text handed over as a body is written: as typed, or URL-encoded as a
// form sent it (decoded by the rules of DecodeUrlText on its way).
enum class BodyForm { Typed, UrlEncoded };

// The shape of the prepared text; a URL-encoded text is measured without
// being decoded into memory.
BodyShape MeasureBody(std::string_view text, BodyForm form = BodyForm::Typed);

// Writes the prepared text of `text` to `out` (without flushing it), a
// URL-encoded one decoded a window at a time. False when `out` failed.
bool WritePreparedBody(std::string_view text, ChunkWriter& out, BodyForm form = BodyForm::Typed);

// Hands `take` the typed text of `text` in order: the text itself, or its
// decoding a window at a time, for writers that keep their state between.
void ForEachTypedPiece(std::string_view text, BodyForm form,
                       const std::function<void(std::string_view)>& take);

}  // namespace larkpost

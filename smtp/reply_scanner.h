// Finding the end of one SMTP reply in bytes that arrive in pieces, and the
// reply's code. A reply is complete when a line ends whose fourth character is
// not "-"; "250-..." lines continue it. Plain values; one reader at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkpost {

class ReplyScanner {
  public:
    // `terminator` ends each line ("\r\n"); an empty one counts as "\r\n".
    explicit ReplyScanner(std::string_view terminator);

    // Looks at data[0, size): the bytes seen before plus any that arrived
    // since. Returns the length of the complete reply at the start of the data,
    // its final terminator included, or 0 while it is not complete. Each byte
    // is searched once, however the data is split.
    size_t FindEnd(const char* data, size_t size);

    size_t TerminatorLength() const { return m_terminator.size(); }

  private:
    std::string_view m_terminator;
    size_t m_lineStart = 0;   // where the line being read begins
    size_t m_searchFrom = 0;  // where the search for its terminator goes on
};

// The code of a reply, read as a "%d" scan of its first three characters
// would read it (blanks skipped, a sign taken, digits up to the first other
// character): "2501 x" gives 250. 0 when those characters hold no number.
int ScanReplyCode(const char* text, size_t length);

}  // namespace larkpost

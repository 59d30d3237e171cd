// Splitting the operator's command lines and making their reply lines safe.
#include "gateway/command_words.h"

#include <algorithm>

namespace larkpost {

std::vector<std::string_view> CommandWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start < text.size()) {
        // Without a further space npos becomes the text's size, so the last word is still taken
        // and the loop ends.
        const size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            words.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        // Unsigned, because a plain char may be signed and UTF-8 bytes from 0x80 up would then
        // count as below 0x20.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
            ch = ' ';
        }
    }
    return out.empty() ? "-" : out;
}

}  // namespace larkpost

// The text of the operator's commands through LarkpostQueue (queue ...,
// submissions ..., webhooks ...): the words of a command line, and untrusted
// text made safe for one line of the reply. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

// `text` split at spaces, the empty words between two dropped.
std::vector<std::string_view> CommandWords(std::string_view text);

// A line-safe copy of an untrusted text (a server's reply, a form's name, a
// client's address): control characters as spaces, "-" for an empty one.
std::string OneLine(std::string_view text);

}  // namespace larkpost

// Reading a secret the policy names by its file: a password, a signing key,
// a provider's secret. One reading for all of them, so each is checked alike
// (a regular file its owner alone may read, bounded) and its bytes are held
// in memory that is wiped. Any thread; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/policy/relay.h"

namespace larkpost {

// Reads the file at `path` into *secret: a regular file no one but its owner
// may read, at most `maxBytes`, one trailing line end (LF or CR LF) dropped,
// and no other line break or zero byte. False with *reason naming `setting`
// and the file (never a byte of its content); *secret then untouched.
bool ReadSecretFile(std::string_view setting, const std::string& path, size_t maxBytes,
                    Secret* secret, std::string* reason);

}  // namespace larkpost

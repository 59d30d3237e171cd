// The name an uploaded file's attachment carries: the base name the browser
// sent, made safe to show and to save on any system. A pure function on
// untrusted text; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

constexpr size_t kMaxFileNameBytes = 200;      // within every file system's 255
constexpr size_t kMaxKeptExtensionBytes = 16;  // ".tar.gz" fits; a longer "extension" is cut
constexpr std::string_view kUnnamedFile = "attachment";

// What follows the last "/" or "\" of `sent`, with each byte that is not
// part of valid UTF-8, each control character and each of " * : < > ? |
// replaced by "_", blanks and dots cut from both ends (no hidden name, no
// ".."), and cut to kMaxFileNameBytes on a character boundary, keeping an
// extension of up to kMaxKeptExtensionBytes; kUnnamedFile when nothing is
// left. Always valid UTF-8.
std::string SafeFileName(std::string_view sent);

}  // namespace larkpost

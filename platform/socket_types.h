// The socket library's handle type and its sentinel values, over POSIX
// descriptors. Plain values; nothing process-wide is initialised or kept.
#pragma once

// A socket handle: a descriptor, or INVALID_SOCKET (all bits set) for none.
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// What a failing socket call returns.
constexpr int SOCKET_ERROR = -1;

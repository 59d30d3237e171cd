// The socket system calls that can be interrupted or do part of the work,
// wrapped once: an interrupted call is resumed (a poll with the time left),
// and the errno of a failure is left for the caller to map. Any thread.
#pragma once

#include <sys/types.h>

#include "platform/socket_types.h"

namespace larkpost {

// One poll of `handle` for `events`, at most `timeoutMs` (negative: no
// limit), resumed with the time left after a signal. poll's result; errno
// is set when it is -1. `revents` gets what was ready.
int PollSocket(SOCKET handle, short events, long long timeoutMs, short& revents);

// One send (MSG_NOSIGNAL added to `flags`) or one receive, resumed after a
// signal: the count, or -1 with errno set.
ssize_t SendSome(SOCKET handle, const void* data, size_t length, int flags);
ssize_t ReceiveSome(SOCKET handle, void* buffer, size_t size);

// Asks the kernel to acknowledge what arrives next at once rather than
// delaying the acknowledgement (Linux's TCP_QUICKACK, which lapses by itself,
// so it is asked for before each wait). Best effort.
void AcknowledgePromptly(SOCKET handle);

}  // namespace larkpost

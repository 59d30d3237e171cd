// The calling thread's last-error value: one 32-bit number per thread, shared
// by system codes and socket codes, as operations report why they failed.
#pragma once

#include "platform/windows_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

// The socket library's view of the same per-thread value.
int WSAGetLastError();
void WSASetLastError(int code);

// System error codes the system sets itself.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_DATA = 13;       // a malformed address
constexpr DWORD ERROR_BAD_COMMAND = 22;        // a command got no reply or the wrong reply
constexpr DWORD ERROR_INVALID_PARAMETER = 87;  // a call named nothing it can act on
constexpr DWORD ERROR_BUSY = 170;              // the thing is in use just now
constexpr DWORD ERROR_NOT_READY = 21;          // nothing to act on is set up
constexpr DWORD ERROR_NOT_FOUND = 1168;        // no such element

// Codes a host leaves when a server variable can't be had.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;  // the buffer is too small
constexpr DWORD ERROR_INVALID_INDEX = 1413;       // no variable of that name

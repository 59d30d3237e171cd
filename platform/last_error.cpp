#include "platform/last_error.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
int WSAGetLastError() { return static_cast<int>(t_lastError); }
void WSASetLastError(int code) { t_lastError = static_cast<DWORD>(code); }

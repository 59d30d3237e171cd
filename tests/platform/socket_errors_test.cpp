/*
 * Checks the mapping from POSIX errno values to Windows Sockets numbers, then that the setter
 * stores the mapped number, not the errno, where both GetLastError and WSAGetLastError read it.
 */
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/last_error.h"

namespace {

struct Case {
    const char* name;
    int errnoValue;
    int want;
};

// Several errno values may share a number: ECONNRESET and EPIPE both give 10054, EBADF and
// ENOTSOCK both 10038. EIO stands for the values without a number of their own, which fall back to
// 10107; zero does too, so it does not map to success.
const Case kCases[] = {
    {"refused", ECONNREFUSED, 10061},
    {"reset", ECONNRESET, 10054},
    {"aborted", ECONNABORTED, 10053},
    {"network unreachable", ENETUNREACH, 10051},
    {"host unreachable", EHOSTUNREACH, 10065},
    {"timed out", ETIMEDOUT, 10060},
    {"broken pipe is a reset", EPIPE, 10054},
    {"invalid argument", EINVAL, 10022},
    {"no handle", EBADF, 10038},
    {"not a socket", ENOTSOCK, 10038},
    {"no descriptors", EMFILE, 10024},
    {"no memory", ENOMEM, 10055},
    {"address in use", EADDRINUSE, 10048},
    {"interrupted", EINTR, 10004},
    {"not connected", ENOTCONN, 10057},
    {"refused by a rule", EPERM, 10013},
    {"unknown errno", EIO, 10107},
    {"zero", 0, 10107},
};

TEST(SocketErrors, MapsEachErrnoToItsWindowsSocketsNumber) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::SocketErrorFromErrno(row.errnoValue), row.want);
    }
}

TEST(SocketErrors, SetLastSocketErrorStoresTheMappedNumberForThisThread) {
    larkpost::SetLastSocketError(ECONNREFUSED);
    EXPECT_EQ(GetLastError(), 10061u);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

}  // namespace

/*
 * Checks that an error code set on one thread is unseen by another, and that SetLastError and
 * WSASetLastError write the same per-thread value.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsPerThreadAndSharedWithSocketCodes) {
    SetLastError(ERROR_INVALID_DATA);
    DWORD seenElsewhere = 1;
    std::thread other([&] {
        seenElsewhere = GetLastError();
        WSASetLastError(10060);
    });
    other.join();
    EXPECT_EQ(seenElsewhere, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    WSASetLastError(10022);
    EXPECT_EQ(GetLastError(), 10022u);
}

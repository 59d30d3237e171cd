// The reply reader: waits for and reads one complete SMTP reply, judges its
// code, and keeps any bytes that followed it for the next read.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "platform/ticks.h"
#include "smtp/mail_client.h"
#include "smtp/reply_scanner.h"

namespace {

constexpr size_t kReceiveChunk = larkpost::kReceiveBaseBytes;  // least room offered to a receive
constexpr char kLineEnd[] = "\r\n";

// The size of a reply buffer that holds `needed` bytes: the first buffer's
// size plus whole growth steps.
size_t GrownSize(size_t firstSize, size_t needed, int growth) {
    if (growth <= 0) {
        return needed;
    }
    const size_t step = static_cast<size_t>(growth);
    return firstSize + (needed - firstSize + step - 1) / step * step;
}

}  // namespace

BOOL CMailClient::ExpectReply(int expected) {
    char first[larkpost::kFirstReplyBufferSize];
    char* overflow = nullptr;
    const BOOL result =
        ReadReply(first, sizeof first, kLineEnd, expected, &overflow, larkpost::kReplyBufferGrowth);
    delete[] overflow;
    return result;
}

BOOL CMailClient::ReadReply(char* buffer, int size, const char* terminator, int expected,
                            char** overflow, int growth) {
    larkpost::ReplyScanner scanner(terminator != nullptr ? terminator : kLineEnd);
    size_t replyLength = scanner.FindEnd(PendingInput.Data(), PendingInput.Size());
    if (replyLength == 0 && WorkWhileWaiting) {
        const std::function<void()> work = std::move(WorkWhileWaiting);
        WorkWhileWaiting = nullptr;
        work();  // the reply is on its way meanwhile
    }
    const DWORD start = GetTickCount();
    DWORD lastData = start;
    while (replyLength == 0) {
        if (PendingInput.Size() >= larkpost::kMaxReplyBytes) {
            return FailRead(WSAETIMEDOUT);
        }
        // Both differences are unsigned, so a wrap of the tick counter does no harm.
        const DWORD now = GetTickCount();
        const DWORD idle = now - lastData;
        const DWORD total = now - start;
        if (idle > Timeout || total > larkpost::kMaxReplyMs) {
            return FailRead(WSAETIMEDOUT);
        }
        // One millisecond past the bound, so that waking up finds it passed.
        const std::uint64_t wait =
            std::min<std::uint64_t>(std::uint64_t{Timeout} - idle, larkpost::kMaxReplyMs - total) +
            1;
        size_t room = 0;
        char* into = PendingInput.PrepareAppend(kReceiveChunk, room);
        room = std::min(room, larkpost::kMaxReplyBytes - PendingInput.Size());
        // Nothing within the wait means a bound has passed: the wait ends
        // just beyond the nearer one.
        const int received =
            Socket.ReceiveWithin(into, static_cast<int>(room), static_cast<DWORD>(wait));
        if (received == SOCKET_ERROR) {
            return FailRead(GetLastError());
        }
        if (received == 0) {
            // The peer has closed its side: no more of this reply can come.
            return FailRead(WSAETIMEDOUT);
        }
        PendingInput.CommitAppend(static_cast<size_t>(received));
        lastData = GetTickCount();
        replyLength = scanner.FindEnd(PendingInput.Data(), PendingInput.Size());
    }

    // The reply goes to the caller's buffer, or to one grown for it.
    char* text = buffer;
    const size_t firstSize = buffer != nullptr && size > 0 ? static_cast<size_t>(size) : 0;
    if (replyLength + 1 > firstSize) {
        char* grown = new char[GrownSize(firstSize, replyLength + 1, growth)];
        if (overflow != nullptr) {
            delete[] * overflow;
            *overflow = grown;
        }
        text = grown;
    }
    std::memcpy(text, PendingInput.Data(), replyLength);
    PendingInput.Consume(replyLength);
    const size_t textLength = replyLength - scanner.TerminatorLength();
    text[textLength] = '\0';

    LastReplyCode = larkpost::ScanReplyCode(text, textLength);
    BOOL result = TRUE;
    if (LastReplyCode != expected) {
        SetLastError(WSAEPROTONOSUPPORT);
        LastCommandResponse = CString(text, static_cast<int>(textLength));
        result = FALSE;
    }
    if (overflow == nullptr && text != buffer) {
        delete[] text;
    }
    return result;
}

BOOL CMailClient::FailRead(DWORD code) {
    LastCommandResponse = CString(PendingInput.Data(), static_cast<int>(PendingInput.Size()));
    PendingInput.Clear();
    SetLastError(code);
    return FALSE;
}

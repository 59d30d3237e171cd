#include "smtp/reply_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using larkpost::ReplyScanner;

struct EndCase {
    const char* name;
    std::string data;
    size_t want;  // length of the complete reply at the start; 0: not complete
};

const EndCase kEndCases[] = {
    {"one line", "220 ready\r\n", 11},
    {"no line end yet", "220 ready", 0},
    {"CR without LF", "220 ready\r", 0},
    {"bare LF is no line end", "220 ready\n", 0},
    {"multi-line", "220-first\r\n220-second\r\n220 last\r\n", 33},
    {"continuation not yet ended", "220-first\r\n220 la", 0},
    {"hyphen line alone", "250-\r\n", 0},
    {"next reply follows", "250 a\r\n251 b\r\n", 7},
    {"short line ends a reply", "25-\r\n250-x\r\n", 5},
    {"empty line ends a reply", "\r\n250 x\r\n", 2},
    {"hyphen after four digits", "2501-x\r\n", 8},
    {"NUL is a byte like others", std::string("250 a\0b\r\n", 9), 9},
    {"CR inside a line", "250 a\rb\r\n", 9},
};

// Every case gives the same answer whole, byte by byte, and in two pieces cut
// anywhere.
TEST(ReplyScanner, FindsTheEndHoweverTheBytesAreSplit) {
    for (const EndCase& row : kEndCases) {
        SCOPED_TRACE(row.name);
        ReplyScanner whole("\r\n");
        EXPECT_EQ(whole.FindEnd(row.data.data(), row.data.size()), row.want);

        ReplyScanner byteByByte("\r\n");
        size_t found = 0;
        size_t foundAt = 0;
        for (size_t size = 1; size <= row.data.size() && found == 0; ++size) {
            found = byteByByte.FindEnd(row.data.data(), size);
            foundAt = size;
        }
        EXPECT_EQ(found, row.want);
        if (row.want != 0) {
            EXPECT_EQ(foundAt, row.want) << "complete as soon as its last byte arrived";
        }

        for (size_t cut = 1; cut < row.data.size(); ++cut) {
            ReplyScanner pieces("\r\n");
            size_t end = pieces.FindEnd(row.data.data(), cut);
            if (end == 0) {
                end = pieces.FindEnd(row.data.data(), row.data.size());
            }
            EXPECT_EQ(end, row.want) << "cut at " << cut;
        }
    }
}

// Bytes once searched are never searched again: after each piece the test
// turns the text of the lines seen so far (all but the last byte, where a
// line end may begin) into line ends, which a scanner going back over them
// would take for the end of the reply.
TEST(ReplyScanner, LongReplyInManyPiecesIsSearchedOnce) {
    constexpr size_t kTextAt = 4;  // after "250-"
    constexpr size_t kTextBytes = 60;
    constexpr size_t kLineBytes = kTextAt + kTextBytes + 2;
    std::string data;
    for (int i = 0; i < 2000; ++i) {
        data += "250-" + std::string(kTextBytes, 'x') + "\r\n";
    }
    data += "250 end\r\n";
    const size_t whole = data.size();
    ReplyScanner scanner("\r\n");
    size_t end = 0;
    size_t changed = 0;  // the bytes before this are line ends already
    for (size_t size = 7; size < whole && end == 0; size += 7) {
        end = scanner.FindEnd(data.data(), size);
        for (; changed + 2 < size; ++changed) {
            const size_t column = changed % kLineBytes;
            if (data[changed] == 'x' && column >= kTextAt && (column - kTextAt) % 2 == 0) {
                data[changed] = '\r';
                data[changed + 1] = '\n';
            }
        }
    }
    if (end == 0) {
        end = scanner.FindEnd(data.data(), whole);
    }
    EXPECT_EQ(end, whole);
}

struct CodeCase {
    const char* name;
    std::string text;
    int want;
};

const CodeCase kCodeCases[] = {
    {"three digits", "250 ok", 250},
    {"four digits read as three", "2501 odd", 250},
    {"leading blank", " 25x", 25},
    {"sign", "-12", -12},
    {"plus sign", "+25", 25},
    {"no number", "abc", 0},
    {"empty", "", 0},
    {"short", "22", 22},
    {"NUL stops the scan",
     std::string("2\0"
                 "5",
                 3),
     2},
    {"digit after a letter", "x50", 0},
};

TEST(ReplyScanner, ScansTheCodeFromTheFirstThreeCharacters) {
    for (const CodeCase& row : kCodeCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::ScanReplyCode(row.text.data(), row.text.size()), row.want);
    }
}

}  // namespace

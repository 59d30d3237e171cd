/*
 * Checks how attachment bytes become the Base64 text of a mail, and the record that carries that
 * text. A table of small inputs with known encodings runs through both the one-call encoder and
 * the encoder fed in pieces; longer made-up inputs then compare the two with each other. For the
 * latter the order is an optional Reserve, any number of Appends, then Finish, which hands over
 * the text and leaves the encoder ready for the next input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "message/mail_attachment.h"

namespace {

struct Base64Case {
    const char* name;
    std::string raw;
    std::string encoded;
};

// Each 3 bytes make 4 characters, so 57 bytes fill a line of 76 and the 58th starts a new one as
// AA==. Empty input gives no line end at all. The string with zero bytes needs its length of 6
// given, or it would end at the first zero.
const Base64Case kBase64Cases[] = {
    {"empty", "", ""},
    {"one byte", "f", "Zg==\r\n"},
    {"two bytes", "fo", "Zm8=\r\n"},
    {"three bytes", "foo", "Zm9v\r\n"},
    {"four bytes", "foob", "Zm9vYg==\r\n"},
    {"five bytes", "fooba", "Zm9vYmE=\r\n"},
    {"six bytes", "foobar", "Zm9vYmFy\r\n"},
    {"high and zero bytes", std::string("\xff\xfe\xfd\0\0\0", 6), "//79AAAA\r\n"},
    {"57 bytes fill one line", std::string(57, '\0'), std::string(76, 'A') + "\r\n"},
    {"58 bytes start a second line", std::string(58, '\0'), std::string(76, 'A') + "\r\nAA==\r\n"},
};

TEST(Base64, EncodesInLinesOfAtMost76) {
    for (const Base64Case& row : kBase64Cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::EncodeBase64Lines(row.raw.data(), row.raw.size()), row.encoded);
    }
}

// The factor 37 is odd, so every 256 bytes in a row hold each byte value once.
TEST(Base64, EveryLineEndsWithCrLfAndNeverStartsWithADot) {
    std::string raw;
    for (int i = 0; i < 5000; ++i) {
        raw += static_cast<char>(i * 37 % 256);
    }
    const std::string encoded = larkpost::EncodeBase64Lines(raw.data(), raw.size());
    size_t start = 0;
    while (start < encoded.size()) {
        const size_t end = encoded.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, larkpost::kBase64LineLength);
        EXPECT_NE(encoded[start], '.');
        // The first CR or LF found is the line's own end, so neither stands alone inside a line.
        EXPECT_EQ(encoded.find_first_of("\r\n", start), end);
        start = end + 2;
    }
    // Groups and lines are both rounded up: 5000 bytes make 1667 groups, or 6668 characters, and
    // 88 lines with 2 characters of line end each, 6844 in all.
    EXPECT_EQ(encoded.size(), (raw.size() + 2) / 3 * 4 + 2 * ((raw.size() + 56) / 57));
}

// Bytes that come in pieces (an upload being read) encode to the same text
// wherever the pieces end: each row's text cut at every size from 1 to 80.
TEST(Base64, EncodesPiecesAsTheWhole) {
    // A piece may end inside a group of 3 or inside a line, so the encoder has to carry both over
    // to the next Append. 400 bytes are 7 full lines and one byte more, which also brings padding
    // at the end.
    std::string raw;
    for (int i = 0; i < 400; ++i) {
        raw += static_cast<char>(i * 53 % 256);
    }
    // One encoder serves all rows and piece sizes, so anything Finish left behind would spoil the
    // next text.
    larkpost::Base64LineEncoder encoder;
    for (const Base64Case& row : kBase64Cases) {
        SCOPED_TRACE(row.name);
        encoder.Append(row.raw.data(), row.raw.size());
        EXPECT_EQ(encoder.RawBytes(), row.raw.size());
        EXPECT_EQ(encoder.Finish(), row.encoded);
    }
    const std::string whole = larkpost::EncodeBase64Lines(raw.data(), raw.size());
    for (size_t piece = 1; piece <= 80; ++piece) {
        SCOPED_TRACE(piece);
        for (size_t at = 0; at < raw.size(); at += piece) {
            encoder.Append(raw.data() + at, std::min(piece, raw.size() - at));
        }
        EXPECT_EQ(encoder.RawBytes(), raw.size());
        EXPECT_EQ(encoder.Finish(), whole);
        EXPECT_EQ(encoder.RawBytes(), 0u);
    }
}

// An upload's text is encoded into one block of its exact length: whole, or
// in pieces after Reserve with the upload's size (or more), never copied
// into a larger block as the last group and line end are added; room far
// beyond the text is given back.
TEST(Base64, AReservedUploadIsEncodedIntoOneBlockOfItsLength) {
    struct Case {
        const char* name;
        size_t bytes;
        size_t reserved;  // 0: no Reserve, the bytes in one Append
        size_t piece;
    };
    const Case kCases[] = {
        {"whole, lines filled", 57 * 100, 0, 0},
        {"whole, one group short", 57 * 100 + 1, 0, 0},
        {"whole, two bytes over a group", 57 * 100 + 2, 0, 0},
        {"whole, 4 MiB", size_t{4} << 20, 0, 0},
        {"pieces of 64 KiB, reserved exactly", size_t{4} << 20, size_t{4} << 20, 65536},
        {"odd pieces, reserved exactly", 100001, 100001, 997},
        {"pieces, reserved more", 100001, 200000, 4096},
        {"a small file in the room of a large body", 1000, size_t{4} << 20, 4096},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::string raw(row.bytes, '\0');
        for (size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<char>(i * 131 % 256);
        }
        larkpost::Base64LineEncoder encoder;
        if (row.reserved == 0) {
            encoder.Append(raw.data(), raw.size());
        } else {
            encoder.Reserve(row.reserved);
            for (size_t at = 0; at < raw.size(); at += row.piece) {
                encoder.Append(raw.data() + at, std::min(row.piece, raw.size() - at));
            }
        }
        const std::string text = encoder.Finish();
        EXPECT_EQ(text, larkpost::EncodeBase64Lines(raw.data(), raw.size()));
        // Rows without Reserve come here too, as 0 is never more than their size. All these texts
        // are far longer than what a string keeps inside itself, so the capacity is that of the
        // allocated block.
        if (row.reserved <= row.bytes) {
            EXPECT_EQ(text.capacity(), text.size());
        } else {
            // For 100001 bytes the text is 136846 characters, and room for 200000 bytes would be
            // 273686, just under twice that. The 1000-byte file makes only 1372 characters, so it
            // passes only if the room for 4 MiB was given back.
            EXPECT_LT(text.capacity(), text.size() * 2);  // the room asked for, no doubling
        }
    }
}

// Six bytes make 8 characters and a line end, hence the size of 10. The data is read by that size
// and not up to a terminator. Changing the returned title must leave the record's own as it was,
// and null data with size 0 still gives a record, with nothing in it.
TEST(CreateAttachment, OwnsItsEncodedBytesAndGivesCopiesOfItsTexts) {
    const std::string raw = "foobar";
    auto record = larkpost::CreateAttachment("report", "report.txt", raw.data(), raw.size());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetTitle(), "report");
    EXPECT_EQ(record->GetFileName(), "report.txt");
    ASSERT_EQ(record->EncodedSize, 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->EncodedData), 10), "Zm9vYmFy\r\n");

    CString title = record->GetTitle();
    title = "changed";
    EXPECT_EQ(record->Title, "report");

    const auto empty = larkpost::CreateAttachment("", "", nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->EncodedSize, 0);
}

}  // namespace

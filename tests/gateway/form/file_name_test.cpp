// The name an uploaded file's attachment gets: the base name, nothing that
// climbs folders, hides the file, turns the text's direction or is no UTF-8,
// and the length bound at its edge.
#include "gateway/form/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of sent names through SafeFileName, compares each result byte for byte and then
// checks it against the length bound. The names are std::string, so rows may hold raw bytes that
// are no valid text. Repeat builds the rows that need many copies of a two-byte character.
std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

struct Case {
    const char* name;
    std::string sent;
    std::string safe;
};

// A refused character that is valid UTF-8 becomes one underscore whatever its length, while bytes
// that are no UTF-8 become one each: the three-byte override gives one, the three-byte surrogate
// three. The bound of 200 counts bytes: 197 n and .pdf make 201, so one n goes and the extension
// stays; 150 two-byte letters and .txt make 304, and 98 of them, 196 bytes, fit before the
// extension.
const Case kCases[] = {
    {"a plain name", "photo.png", "photo.png"},
    {"UTF-8 kept", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x98\x95.txt",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x98\x95.txt"},
    {"a Windows path", "C:\\Users\\ann\\photo.png", "photo.png"},
    {"folders climbed", "../../etc/passwd", "passwd"},
    {"a hidden name", ".htaccess", "htaccess"},
    {"dots and blanks at both ends", " . report.pdf. ", "report.pdf"},
    {"dots only", "...", "attachment"},
    {"nothing", "", "attachment"},
    {"a path ending in a slash", "dir/", "attachment"},
    {"control characters",
     "a\x01"
     "b\x7F"
     "c\r\n.txt",
     "a_b_c__.txt"},
    {"a C1 control in UTF-8",
     "a\xC2\x85"
     "b",
     "a_b"},
    {"bytes that are no UTF-8", "caf\xE9.txt", "caf_.txt"},
    {"an overlong form",
     "a\xC0\xAF"
     "b",
     "a__b"},
    {"a surrogate",
     "a\xED\xA0\x80"
     "b",
     "a___b"},
    {"the right-to-left override", "invoice\xE2\x80\xAEgpj.exe", "invoice_gpj.exe"},
    {"characters a file system refuses", "a\"b*c:d<e>f?g|h.txt", "a_b_c_d_e_f_g_h.txt"},
    {"at the length bound", std::string(200, 'n'), std::string(200, 'n')},
    {"one byte past, no extension", std::string(201, 'n'), std::string(200, 'n')},
    {"one byte past, the extension kept", std::string(197, 'n') + ".pdf",
     std::string(196, 'n') + ".pdf"},
    {"a long extension is no extension", "a." + std::string(250, 'x'),
     "a." + std::string(198, 'x')},
    {"cut on a character boundary", Repeat("\xC3\xA9", 150) + ".txt",
     Repeat("\xC3\xA9", 98) + ".txt"},
};

TEST(SafeFileName, TableOfNames) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const std::string safe = larkpost::SafeFileName(row.sent);
        EXPECT_EQ(safe, row.safe);
        EXPECT_LE(safe.size(), larkpost::kMaxFileNameBytes);
    }
}

}  // namespace

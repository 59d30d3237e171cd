// Fuzzes the multipart reader with bodies fed in pieces of a size the input
// chooses, and the names of uploaded files.
//
// Input: one byte for the piece size, the boundary up to the first LF (or
// "B" when there is none), then the body.
//
// Properties: fed whole and in pieces, a body gives the same parts or the
// same refusal; a body read re-encodes (each part's header fields and bytes
// under the same boundary) to a body that reads to the same parts; no part
// count passes its bound; each file name made safe is valid UTF-8 of at most
// 200 bytes with no folder, control character or leading dot.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/form/file_name.h"
#include "gateway/form/header_parameters.h"
#include "gateway/form/multipart_parser.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using larkpost::MultipartError;
using larkpost::PartHeaderField;

struct Part {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string data;
    bool operator==(const Part&) const = default;
};

struct Recorder : larkpost::MultipartSink {
    bool BeginPart(const std::vector<PartHeaderField>& fields) override {
        parts.push_back({});
        for (const PartHeaderField& field : fields) {
            parts.back().fields.emplace_back(field.name, field.value);
        }
        return true;
    }
    bool PartData(std::string_view bytes) override {
        parts.back().data += bytes;
        return true;
    }
    bool EndPart() override { return true; }
    std::vector<Part> parts;
};

struct Result {
    bool ok;
    MultipartError error;
    std::vector<Part> parts;
    bool operator==(const Result&) const = default;
};

Result Parse(std::string_view boundary, std::string_view body, size_t piece) {
    Recorder recorder;
    larkpost::MultipartParser parser(boundary, &recorder);
    bool ok = true;
    for (size_t at = 0; ok && at < body.size(); at += piece) {
        ok = parser.Feed(body.substr(at, piece));
    }
    ok = ok && parser.Finish();
    return {ok, parser.Error(), ok ? recorder.parts : std::vector<Part>{}};
}

std::string Encode(std::string_view boundary, const std::vector<Part>& parts) {
    std::string body;
    for (const Part& part : parts) {
        body += "--" + std::string(boundary) + "\r\n";
        for (const auto& [name, value] : part.fields) {
            body += name + ":" + value + "\r\n";
        }
        body += "\r\n" + part.data + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--";
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80    ? 1
                              : lead >= 0xF0 ? 4
                              : lead >= 0xE0 ? 3
                              : lead >= 0xC2 ? 2
                                             : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

void CheckFileName(std::string_view sent) {
    const std::string safe = larkpost::SafeFileName(sent);
    FUZZ_CHECK(!safe.empty() && safe.size() <= larkpost::kMaxFileNameBytes, "name length");
    FUZZ_CHECK(IsValidUtf8(safe), "name not UTF-8");
    FUZZ_CHECK(safe.find_first_of("/\\") == std::string::npos, "a folder in the name");
    FUZZ_CHECK(safe.front() != '.' && safe.front() != ' ', "a hidden or blank-led name");
    for (const char ch : safe) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F, "a control character in the name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 97;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view boundary = "B";
    if (const size_t end = rest.find('\n'); end != std::string_view::npos && end <= 80) {
        boundary = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }

    const Result whole = Parse(boundary, rest, rest.size() + 1);
    const Result pieces = Parse(boundary, rest, piece);
    FUZZ_CHECK(whole == pieces, "pieces read otherwise than the whole");
    if (!whole.ok) {
        FUZZ_CHECK(whole.error != MultipartError::kNone, "a refusal without its reason");
        return 0;
    }
    FUZZ_CHECK(whole.parts.size() <= larkpost::kDefaultMaxFormParts, "part count past its bound");
    const Result again = Parse(boundary, Encode(boundary, whole.parts), piece);
    FUZZ_CHECK(again.ok, "the re-encoded body is refused");
    FUZZ_CHECK(again.parts == whole.parts, "the re-encoded body reads to other parts");

    for (const Part& part : whole.parts) {
        for (const auto& [name, value] : part.fields) {
            larkpost::HeaderValue parsed;
            if (larkpost::ParseHeaderValue(value, &parsed)) {
                if (const std::string* file = larkpost::FindParameter(parsed, "filename")) {
                    CheckFileName(*file);
                }
            }
        }
    }
    CheckFileName(rest.substr(0, 300));
    return 0;
}

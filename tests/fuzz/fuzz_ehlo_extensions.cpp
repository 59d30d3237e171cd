// Fuzzes the EHLO extension list reader on the text of a server's reply.
//
// Properties: no more than kMaxEhloExtensions extensions; each keyword is
// upper case letters, digits and "-" with a letter or digit first, found
// again by Has in any letter case, and never repeated; no parameter holds a
// CR LF; every extension comes from a line of the input that reads
// "250-" or "250 " and the keyword; and writing the list back as a reply
// gives the same list.
#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/ehlo_extensions.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool IsKeywordByte(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
}

std::string LowerCase(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const larkpost::EhloExtensions parsed = larkpost::EhloExtensions::Parse(reply);
    const auto& list = parsed.All();
    FUZZ_CHECK(list.size() <= larkpost::kMaxEhloExtensions, "the list is bounded");

    const std::string lowered = LowerCase(std::string(reply));
    std::string rewritten = "250-greeting";
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& extension = list[i];
        FUZZ_CHECK(!extension.keyword.empty() && extension.keyword.front() != '-',
                   "a keyword begins with a letter or digit");
        for (char ch : extension.keyword) {
            FUZZ_CHECK(IsKeywordByte(ch), "a keyword is upper case letters, digits and -");
        }
        FUZZ_CHECK(extension.parameters.find("\r\n") == std::string::npos,
                   "parameters stay on their line");
        FUZZ_CHECK(parsed.Has(LowerCase(extension.keyword)), "Has finds it in any case");
        for (size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(list[j].keyword != extension.keyword, "a keyword appears once");
        }
        // Its line is in the input, as the server wrote it but for case.
        const std::string keyword = LowerCase(extension.keyword);
        FUZZ_CHECK(lowered.find("250-" + keyword) != std::string::npos ||
                       lowered.find("250 " + keyword) != std::string::npos,
                   "an extension comes from a 250 line of the reply");
        rewritten += "\r\n250-" + extension.keyword;
        if (!extension.parameters.empty()) {
            rewritten += " " + extension.parameters;
        }
    }
    const larkpost::EhloExtensions again = larkpost::EhloExtensions::Parse(rewritten);
    FUZZ_CHECK(again.All().size() == list.size(), "the list written back reads the same");
    for (size_t i = 0; i < list.size(); ++i) {
        FUZZ_CHECK(again.All()[i].keyword == list[i].keyword &&
                       again.All()[i].parameters == list[i].parameters,
                   "each extension written back reads the same");
    }
    FUZZ_CHECK(parsed.OffersAuth("PLAIN") == again.OffersAuth("PLAIN") &&
                   parsed.OffersAuth("LOGIN") == again.OffersAuth("LOGIN"),
               "the AUTH mechanisms read the same");
    return 0;
}

// The service extensions a mail server announces in its reply to EHLO: one
// keyword a line after the greeting line, with its parameters (STARTTLS,
// "AUTH PLAIN LOGIN", "SIZE 10240000", ...). A plain value read from reply
// text; any thread, one reader at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

// A reply listing more is hostile or broken; the lines past this are ignored.
constexpr size_t kMaxEhloExtensions = 64;

class EhloExtensions {
  public:
    struct Extension {
        std::string keyword;     // upper case: letters, digits, "-"; a letter or digit first
        std::string parameters;  // the rest of the line after the blank, as sent
    };

    // Reads the text of a 250 reply to EHLO as the reply reader leaves it
    // (untrusted: the server's bytes, lines joined by CR LF, no final line
    // end). The first line is the server's greeting; each later line whose
    // code is 250 and whose keyword is well formed is one extension, the
    // first of a repeated keyword counting. Other lines are skipped.
    static EhloExtensions Parse(std::string_view reply);

    // Whether `keyword` is announced, letter case ignored.
    bool Has(std::string_view keyword) const;

    // Whether the AUTH line names `mechanism` ("PLAIN", "LOGIN"), case ignored.
    bool OffersAuth(std::string_view mechanism) const;

    const std::vector<Extension>& All() const { return m_extensions; }

  private:
    const Extension* Find(std::string_view keyword) const;

    std::vector<Extension> m_extensions;
};

}  // namespace larkpost

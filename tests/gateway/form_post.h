// What the Send tests post and whom they post to: the nine form fields
// URL-encoded into a request body, and the script of a mail server that
// accepts a message. Header-only; any test thread.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"

namespace larkpost::test {

using FormFields = std::map<std::string, std::string>;

inline std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '@') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

// The form `defaults` with `changes` applied, as a POST body.
inline std::string FormBody(FormFields defaults, const FormFields& changes) {
    for (const auto& [name, value] : changes) {
        defaults[name] = value;
    }
    std::string body;
    for (const auto& [name, value] : defaults) {
        body += (body.empty() ? "" : "&") + name + "=" + UrlEncode(value);
    }
    return body;
}

// A mail server that accepts `recipients` recipients and the message.
inline std::vector<PeerStep> AcceptingScript(int recipients) {
    std::vector<PeerStep> script = {{"", "220 test ESMTP\r\n"},
                                    {"HELO *", "250 hello\r\n"},
                                    {"MAIL FROM:*", "250 sender ok\r\n"}};
    for (int i = 0; i < recipients; ++i) {
        script.push_back({"RCPT TO:*", "250 recipient ok\r\n"});
    }
    script.push_back({"DATA", "354 go ahead\r\n"});
    script.push_back({kEndOfData, "250 queued\r\n"});
    script.push_back({"QUIT", "221 bye\r\n"});
    return script;
}

}  // namespace larkpost::test

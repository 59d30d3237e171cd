// Helpers shared by the FastCGI tests: building records as a front server
// sends them, and reading back what the gateway wrote.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/fastcgi/records.h"

namespace larkpost::fcgi_test {

// One record with explicit padding (the encoders pad to 8 themselves).
inline std::string Record(uint8_t type, uint16_t id, const std::string& content,
                          uint8_t padding = 0) {
    std::string out;
    out.push_back(static_cast<char>(kFcgiVersion));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xFF));
    out.push_back(static_cast<char>((content.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(content.size() & 0xFF));
    out.push_back(static_cast<char>(padding));
    out.push_back('\0');
    out += content;
    out.append(padding, '\x7');
    return out;
}

inline std::string Begin(uint16_t id, uint16_t role = kFcgiResponder, uint8_t flags = 0) {
    std::string body = {static_cast<char>(role >> 8),
                        static_cast<char>(role & 0xFF),
                        static_cast<char>(flags),
                        0,
                        0,
                        0,
                        0,
                        0};
    return Record(kFcgiBeginRequest, id, body);
}

inline std::string Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        AppendNameValuePair(&out, name, value);
    }
    return out;
}

// A whole request: BEGIN, PARAMS, the end of PARAMS, STDIN pieces, the end of STDIN.
inline std::string Request(uint16_t id,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           const std::string& body = "", bool keep_conn = false) {
    std::string out = Begin(id, kFcgiResponder, keep_conn ? kFcgiKeepConn : 0);
    out += Record(kFcgiParams, id, Pairs(params));
    out += Record(kFcgiParams, id, "");
    if (!body.empty()) {
        out += Record(kFcgiStdin, id, body);
    }
    out += Record(kFcgiStdin, id, "");
    return out;
}

struct Got {
    uint8_t type;
    uint16_t id;
    std::string content;
};

// Every whole record in `bytes`; *rest_ok is false when bytes are left over.
inline std::vector<Got> ReadAll(const std::string& bytes, bool* clean = nullptr) {
    FcgiRecordReader reader;
    std::string_view input = bytes;
    std::vector<Got> out;
    FcgiRecord record;
    while (reader.Next(&input, &record) == FcgiRecordReader::Status::kRecord) {
        out.push_back({record.type, record.request_id, std::string(record.content)});
    }
    if (clean != nullptr) {
        *clean = reader.AtBoundary() && input.empty();
    }
    return out;
}

// The STDOUT stream of request `id` put together.
inline std::string Stdout(const std::vector<Got>& records, uint16_t id) {
    std::string out;
    for (const Got& g : records) {
        if (g.type == kFcgiStdout && g.id == id) {
            out += g.content;
        }
    }
    return out;
}

}  // namespace larkpost::fcgi_test

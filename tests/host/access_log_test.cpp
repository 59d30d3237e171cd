// The access-log line: its fields, and that a hostile path or method cannot
// forge a second line.
#include "host/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace larkpost {
namespace {

// The time argument is microseconds since the Unix epoch: 1700000000123456 prints as 22:13:20.123,
// so the last three digits are cut. The string is built from the returned size, not from a
// terminating zero.
std::string Format(const AccessRecord& record) {
    char line[4096];
    size_t size = FormatAccessLine(record, 1700000000123456, line, sizeof line);
    return std::string(line, size);
}

TEST(AccessLog, Fields) {
    AccessRecord record{"127.0.0.1", "GET", "/larkpost.dll", 200, 3189, 1234, nullptr, false};
    EXPECT_EQ(Format(record),
              "2023-11-14T22:13:20.123Z 127.0.0.1 GET /larkpost.dll 200 3189 1.234ms\n");
    // A null fault and a false aborted flag added nothing to the line above; once set, they follow
    // the duration, with the fault in quotes.
    record.status = 500;
    record.fault = "unsafe header line";
    record.aborted = true;
    EXPECT_EQ(Format(record),
              "2023-11-14T22:13:20.123Z 127.0.0.1 GET /larkpost.dll 500 3189 "
              "1.234ms \"unsafe header line\" aborted\n");
}

TEST(AccessLog, HostileTextStaysOnOneLine) {
    std::string long_path(5000, 'a');
    AccessRecord record{"::1", "G\nET", "/x\r\n2023-01-01 forged 200", 404, 0, 0, nullptr, false};
    std::string line = Format(record);
    // The first newline found must also be the last byte, which proves that the record stayed one
    // line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("G\\x0aET /x\\x0d\\x0a2023-01-01\\x20forged"), std::string::npos);
    record.path = long_path;
    line = Format(record);
    EXPECT_LT(line.size(), 400u);
    EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace larkpost

// The host's settings file: every setting, flags and the environment over
// the file, which file is read, and the errors that name their line.
#include "host/host_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace larkpost {
namespace {

// A path with no file behind it, so a test that names no config file gets the built-in defaults
// whatever is installed on the machine running it.
constexpr const char* kNoDefault = "/nonexistent/larkpost.conf";

// The outcome of one ParseHostOptions call. The exit code starts at -1, so a test that expects 2
// also proves that the call set it.
struct Parsed {
    bool ok = false;
    int exit_code = -1;
    HostOptions options;
    std::string messages;  // what the host printed on stderr
};

// Gives each test its own folder and an environment without the two LARKPOST variables. The
// environment belongs to the whole process and wins over the file, so a leftover value would
// change what later tests see.
class HostOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("LARKPOST_CONFIG");
        unsetenv("LARKPOST_POLICY");
        char pattern[] = "/tmp/larkpost-options-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and it
        // holds the folder's real name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Tests set these with setenv, which would otherwise outlast the test.
        unsetenv("LARKPOST_CONFIG");
        unsetenv("LARKPOST_POLICY");
        std::filesystem::remove_all(dir_);
    }

    // Writes the text byte for byte and returns its path. Writing the same name again replaces the
    // earlier content, which the table tests rely on: each row reuses larkpost.conf.
    std::string WriteConfig(const std::string& text, const std::string& name = "larkpost.conf") {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before anyone reads it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Runs ParseHostOptions on `args` (the program name added), with
    // `default_config` as the file read when none is named.
    static Parsed Parse(std::vector<std::string> args, const char* default_config = kNoDefault) {
        args.insert(args.begin(), "larkpost-host");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // These pointers lead into the strings of args, so they are taken only after the
            // program name is inserted: an insertion moves the strings. Nothing may change args
            // from here until the parse returns.
            argv.push_back(arg.data());
        }
        Parsed parsed;
        // gtest allows one stderr capture at a time, so nothing may leave this function between
        // here and the matching GetCapturedStderr.
        testing::internal::CaptureStderr();
        parsed.ok = ParseHostOptions(static_cast<int>(argv.size()), argv.data(), &parsed.options,
                                     &parsed.exit_code, default_config);
        parsed.messages = testing::internal::GetCapturedStderr();
        return parsed;
    }

    // Parses the text as a file named by --config, which goes in front of the given flags.
    Parsed ParseFile(const std::string& text, std::vector<std::string> flags = {}) {
        flags.insert(flags.begin(), {"--config", WriteConfig(text)});
        return Parse(flags);
    }

    std::string dir_;
};

// One setting as written in the file and the value it must give. The getter is a plain function
// pointer, so the lambdas in the table can't capture anything; it returns text so that numbers,
// switches and paths share one column.
struct SettingCase {
    const char* name;
    const char* line;
    std::string (*get)(const HostOptions&);
    const char* want;
};

TEST_F(HostOptionsTest, EachSettingOfTheFile) {
    // Size suffixes count in powers of 1024: 4M is 4 * 1024 * 1024 = 4194304, and 2k is 2 * 1024 =
    // 2048.
    const SettingCase kCases[] = {
        {"module", "module = /opt/larkpost/m.so",
         [](const HostOptions& o) { return o.module_path; }, "/opt/larkpost/m.so"},
        {"listen", "listen = 127.0.0.1:9000", [](const HostOptions& o) { return o.listen; },
         "127.0.0.1:9000"},
        {"listen, IPv6 in quotes", "listen = \"[::1]:9000\"",
         [](const HostOptions& o) { return o.listen; }, "[::1]:9000"},
        {"fastcgi alone serves no HTTP", "fastcgi = 127.0.0.1:9001",
         [](const HostOptions& o) {
             // Joins the address and the switch into one string, so a single row checks both.
             return o.fastcgi_listen + (o.serve_http ? " and http" : " only");
         },
         "127.0.0.1:9001 only"},
        {"mount", "mount = /forms", [](const HostOptions& o) { return o.http.mount; }, "/forms"},
        {"workers", "workers = 8", [](const HostOptions& o) { return std::to_string(o.workers); },
         "8"},
        {"queue at its lower bound", "queue = 0",
         [](const HostOptions& o) { return std::to_string(o.queue_depth); }, "0"},
        {"max-body with a suffix", "max-body = 4M",
         [](const HostOptions& o) { return std::to_string(o.http.max_body_bytes); }, "4194304"},
        {"max-header with a suffix", "max-header = 2k",
         [](const HostOptions& o) { return std::to_string(o.http.max_header_bytes); }, "2048"},
        {"max-connections", "max-connections = 10",
         [](const HostOptions& o) { return std::to_string(o.http.max_connections); }, "10"},
        {"idle-timeout", "idle-timeout = 5",
         [](const HostOptions& o) { return std::to_string(o.http.idle_timeout_s); }, "5"},
        {"shutdown-timeout", "shutdown-timeout = 0",
         [](const HostOptions& o) { return std::to_string(o.shutdown_timeout_s); }, "0"},
        {"quiet = true", "quiet = true",
         [](const HostOptions& o) { return std::string(o.http.access_log ? "log" : "quiet"); },
         "quiet"},
        {"quiet alone", "quiet",
         [](const HostOptions& o) { return std::string(o.http.access_log ? "log" : "quiet"); },
         "quiet"},
        {"quiet = false", "quiet = false",
         [](const HostOptions& o) { return std::string(o.http.access_log ? "log" : "quiet"); },
         "log"},
        {"policy, a comment after it", "policy = \"/etc/my policy.conf\"  # ours",
         [](const HostOptions& o) { return o.policy_path; }, "/etc/my policy.conf"},
    };
    for (const SettingCase& row : kCases) {
        SCOPED_TRACE(row.name);
        // The setting comes after a comment and a blank line and ends in CR LF. Each row thus also
        // checks that those lines are skipped and that the CR stays out of the value: a module
        // path must not end in "\r".
        Parsed parsed = ParseFile(std::string("# settings\n\n") + row.line + "\r\n");
        ASSERT_TRUE(parsed.ok) << parsed.messages;
        EXPECT_EQ(row.get(parsed.options), row.want);
        EXPECT_EQ(parsed.messages, "");
    }
}

// The order checked here is flag, then environment, then file.
TEST_F(HostOptionsTest, FlagsAndTheEnvironmentWinOverTheFile) {
    const std::string file =
        "workers = 8\nlisten = 127.0.0.1:9000\npolicy = /file/policy\nquiet = true\n";
    Parsed parsed = ParseFile(file, {"--workers", "9"});
    ASSERT_TRUE(parsed.ok) << parsed.messages;
    EXPECT_EQ(parsed.options.workers, 9u);
    EXPECT_EQ(parsed.options.listen, "127.0.0.1:9000");  // the rest still comes from the file
    EXPECT_FALSE(parsed.options.http.access_log);

    // A listen line counts as given: with --fastcgi, HTTP is served as well.
    parsed = ParseFile(file, {"--fastcgi", "127.0.0.1:9001"});
    ASSERT_TRUE(parsed.ok) << parsed.messages;
    EXPECT_TRUE(parsed.options.serve_http);

    // Stays set for both parses below, so the second shows the flag beating the environment and
    // the file at once.
    setenv("LARKPOST_POLICY", "/env/policy", 1);
    EXPECT_EQ(ParseFile(file).options.policy_path, "/env/policy");
    EXPECT_EQ(ParseFile(file, {"--policy", "/flag/policy"}).options.policy_path, "/flag/policy");
}

TEST_F(HostOptionsTest, WhichFileIsRead) {
    const std::string defaults = WriteConfig("workers = 5\n", "default.conf");
    // The two files differ in their worker count, so the count shows which one was really read,
    // apart from the path that is reported.
    const std::string named = WriteConfig("workers = 6\n", "named.conf");
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* environment;
        std::string default_config;
        std::string want_path;
        size_t want_workers;
    };
    // The last row passes a default that doesn't exist, so its path and its 5 workers can come
    // only from the flag.
    const Case kCases[] = {
        {"the default when it exists", {}, nullptr, defaults, defaults, 5},
        {"no default file: none", {}, nullptr, kNoDefault, "", kDefaultWorkers},
        {"--config over the default", {"--config", named}, nullptr, defaults, named, 6},
        {"--config \"\": none", {"--config", ""}, nullptr, defaults, "", kDefaultWorkers},
        {"LARKPOST_CONFIG over the default", {}, named.c_str(), defaults, named, 6},
        {"--config over LARKPOST_CONFIG",
         {"--config", defaults},
         named.c_str(),
         kNoDefault,
         defaults,
         5},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Set or cleared for every row, because a value from the row before would still be there.
        if (row.environment != nullptr) {
            setenv("LARKPOST_CONFIG", row.environment, 1);
        } else {
            unsetenv("LARKPOST_CONFIG");
        }
        Parsed parsed = Parse(row.flags, row.default_config.c_str());
        ASSERT_TRUE(parsed.ok) << parsed.messages;
        EXPECT_EQ(parsed.options.config_path, row.want_path);
        EXPECT_EQ(parsed.options.workers, row.want_workers);
    }
}

TEST_F(HostOptionsTest, ErrorsNameTheFileAndTheLine) {
    // The wanted text is only the start of the message, so the wording after it is left open.
    struct Case {
        const char* name;
        const char* text;
        const char* want;  // follows "FILE, line "
    };
    const Case kCases[] = {
        {"unknown setting", "# ours\n\nfrobnicate = 1\n", "3: unknown setting \"frobnicate\""},
        {"a flag's one-letter or dashed form", "--workers = 3\n", "1: unknown setting"},
        {"unknown after a good line", "workers = 8\nworkers-x = 1\n", "2: unknown setting"},
        {"workers below its bound", "quiet\nworkers = 0\n", "2: --workers: Value 0 not in range"},
        {"workers above its bound", "workers = 4097\n", "1: --workers: Value 4097 not in range"},
        {"not a number", "idle-timeout = soon\n", "1: --idle-timeout"},
        {"an empty value", "queue =\n", "1: --queue"},
        {"a bad flag value", "quiet = maybe\n", "1: Could not convert: --quiet = maybe"},
        {"a bad mount", "mount = larkpost.dll\n", "1: --mount"},
        {"two values unquoted", "policy = /etc/my policy.conf\n", "1: --policy"},
        {"set twice", "workers = 2\nworkers = 3\n", "2: \"workers\" is set twice"},
        {"a section", "[http]\nlisten = 127.0.0.1:9000\n", "1: sections are not used"},
        {"a dotted name", "http.listen = 127.0.0.1:9000\n", "1: unknown setting \"http.listen\""},
        {"help is no setting", "help = true\n", "1: \"help\" is not a setting"},
        {"config is no setting", "config = /etc/other.conf\n", "1: \"config\" is not a setting"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const std::string path = WriteConfig(row.text);
        Parsed parsed = Parse({"--config", path});
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.exit_code, 2);
        // Path, line number and message are searched for as one string, so the right message with
        // the wrong line fails.
        EXPECT_NE(parsed.messages.find("larkpost-host: " + path + ", line " + row.want),
                  std::string::npos)
            << parsed.messages;
    }
}

// A file named by --config must be readable, unlike the default file, whose absence is accepted
// without an error.
TEST_F(HostOptionsTest, AFileThatCannotBeReadStopsTheHost) {
    Parsed parsed = Parse({"--config", dir_ + "/missing.conf"});
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_NE(parsed.messages.find("missing.conf: cannot read it: No such file or directory"),
              std::string::npos)
        << parsed.messages;
    // Linux lets a folder be opened for reading and fails only the read itself, so checking the
    // open alone would not catch this.
    parsed = Parse({"--config", dir_});  // a folder
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_NE(parsed.messages.find("cannot read it: Is a directory"), std::string::npos)
        << parsed.messages;
    // This device never reaches an end, so the limit of 1048576 bytes (1 MiB) has to stop the
    // read; waiting for the end of the file would hang.
    parsed = Parse({"--config", "/dev/zero"});
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_NE(parsed.messages.find("/dev/zero: larger than 1048576 bytes"), std::string::npos)
        << parsed.messages;
}

}  // namespace
}  // namespace larkpost

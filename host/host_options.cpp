/*
 * Turns flags, environment variables and an optional settings file into a filled HostOptions, or
 * prints a message and hands back an exit code. ParseHostOptions parses the command line, applies
 * the settings file to what is left unset, and only then resolves the addresses, since either
 * source may supply them. The address flags share ResolveListenAddress, whose errors begin with
 * "--listen"; callers for the other flags put their own name there. The FastCGI front copies its
 * limits from the HTTP options, so it is filled after them.
 */
#include "host/host_options.h"

#include <netdb.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "host/config_file.h"

namespace larkpost {

namespace {

constexpr size_t kMaxWorkers = 4096;
constexpr size_t kMaxQueueDepth = 65536;
constexpr size_t kMaxBodyLimit = 1u << 30;  // the control block counts bytes in 32 bits
constexpr size_t kMinHeaderLimit = 1024;
constexpr size_t kMaxHeaderLimit = 1u << 20;
constexpr const char* kModuleName = "larkpost.so";

}  // namespace

bool IsLoopbackAddress(const HttpFrontOptions& http) {
    if (http.address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&http.address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (http.address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&http.address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// Resolves --fastcgi and gives the FastCGI front the HTTP front's limits.
// `where` names the settings file's line when the value came from there.
bool ResolveFastCgiOptions(bool listen_given, const std::string& where, HostOptions* options) {
    HttpFrontOptions resolved;
    std::string error;
    if (!ResolveListenAddress(options->fastcgi_listen, &resolved, &error)) {
        // The eight characters of "--listen" are swapped, so "--listen wants ADDR:PORT" becomes
        // "--fastcgi wants ADDR:PORT" and names the setting at fault.
        if (error.rfind("--listen", 0) == 0) {
            error.replace(0, 8, "--fastcgi");
        }
        std::cerr << "larkpost-host: " << where << error
                  << "\nRun with --help for more information.\n";
        return false;
    }
    // These are copies, so the HTTP options must already hold their final values, access_log
    // included, or the two fronts would enforce different limits. The room for header fields
    // becomes the room for FastCGI parameters.
    const HttpFrontOptions& http = options->http;
    FastCgiFrontOptions& fastcgi = options->fastcgi;
    fastcgi.address = resolved.address;
    fastcgi.address_length = resolved.address_length;
    fastcgi.max_body_bytes = http.max_body_bytes;
    fastcgi.max_params_bytes = http.max_header_bytes;
    fastcgi.max_connections = http.max_connections;
    fastcgi.idle_timeout_s = http.idle_timeout_s;
    fastcgi.access_log = http.access_log;
    options->fastcgi_loopback = IsLoopbackAddress(resolved);
    options->serve_http = listen_given;
    return true;
}

// Resolves `text` for the flag `flag` ("--metrics"), whose messages then name
// it, after `where`.
bool ResolveFlagAddress(const std::string& flag, const std::string& text, const std::string& where,
                        HttpFrontOptions* resolved) {
    std::string error;
    if (ResolveListenAddress(text, resolved, &error)) {
        return true;
    }
    if (error.rfind("--listen", 0) == 0) {
        error.replace(0, 8, flag);
    }
    std::cerr << "larkpost-host: " << where << error << "\nRun with --help for more information.\n";
    return false;
}

}  // namespace

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return ".";
    }
    // For /usr/bin/larkpost-host the last slash is at offset 8 and the result is /usr/bin. For a
    // program directly in the root it is at offset 0, and one character is kept so that the result
    // is "/" rather than empty.
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

const char* DefaultConfigPath() {
    return LARKPOST_CONFIG_DIR "/larkpost.conf";
}

std::string DefaultModulePath() {
    const std::string directory = ExecutableDirectory();
    const std::string beside = directory + "/" + kModuleName;
    if (access(beside.c_str(), F_OK) == 0) {
        return beside;
    }
    // Parts such as ".." are folded by text alone, without looking at the disk: /usr/bin/../lib
    // becomes /usr/lib. The path is returned whether or not a module is there.
    const std::filesystem::path installed =
        std::filesystem::path(directory) / LARKPOST_MODULE_DIR_FROM_HOST / kModuleName;
    return installed.lexically_normal().string();
}

bool ResolveListenAddress(const std::string& text, HttpFrontOptions* http, std::string* error) {
    std::string host;
    std::string port;
    // Brackets set an IPv6 address apart from the port: in "[::1]:8080" the closing one is at 4,
    // so the host is the 3 characters from 1 and the port starts at 6.
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not \"" + text + "\"";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Without brackets exactly one colon is accepted, and not as the first character:
        // "::1:8080" is refused because its port can't be told from the address, ":8080" because
        // it names no host.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.find(':') != colon) {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not \"" + text + "\"";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // The order matters: std::stoul throws on text without digits and on overflow, so it runs only
    // on one to five digits. "65536" passes the length test and fails the range; "0" is accepted,
    // which on binding lets the system choose a port.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5 || std::stoul(port) > 65535) {
        *error = "--listen: \"" + port + "\" is not a port number";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "--listen: cannot resolve \"" + host + "\": " + gai_strerror(rc);
        return false;
    }
    // The result list owns the address, so it is copied out before freeaddrinfo. Only the first
    // address found is used.
    std::memcpy(&http->address, found->ai_addr, found->ai_addrlen);
    http->address_length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

bool ParseHostOptions(int argc, char** argv, HostOptions* options, int* exit_code,
                      const char* default_config) {
    if (default_config == nullptr) {
        default_config = DefaultConfigPath();
    }
    CLI::App app{
        "larkpost-host: serves an extension module (by default the Larkpost mail\n"
        "form gateway) over HTTP/1.1.",
        "larkpost-host"};
    app.set_version_flag("--version", "larkpost-host " LARKPOST_VERSION);
    // This applies to options added after it, so it must come before them; the help text then
    // shows each variable's initial value as the default.
    app.option_defaults()->always_capture_default();
    bool quiet = false;
    HttpFrontOptions& http = options->http;
    app.add_option("--config", options->config_path,
                   "Settings file: one `name = value` a line, the names those of these flags "
                   "without the dashes; flags win over it (default: " +
                       std::string(default_config) + " when it exists; \"\" for none)")
        ->envname("LARKPOST_CONFIG")
        ->configurable(false);
    app.add_option("--module", options->module_path,
                   "Extension module to load (default: larkpost.so beside this program, else "
                   "the installed one, " LARKPOST_MODULE_DIR_FROM_HOST "/larkpost.so from it)");
    app.add_option("--listen", options->listen, "Address and port to serve, ADDR:PORT");
    app.add_option("--fastcgi", options->fastcgi_listen,
                   "Serve FastCGI for a front server (nginx, Apache) on ADDR:PORT; with it, "
                   "HTTP is served only when --listen is given as well");
    app.add_option("--mount", http.mount, "URL path that runs the module")
        ->check([](const std::string& path) -> std::string {
            // CLI11 takes a non-empty return as the error. A bare "/" is too short to pass, which
            // leaves the root free for the front's redirect.
            if (path.size() < 2 || path.front() != '/' ||
                path.find_first_of("?# \t\r\n") != std::string::npos) {
                return "a path such as /larkpost.dll";
            }
            return {};
        });
    app.add_option("--workers", options->workers,
                   "Threads that run the module (each Send holds one for its whole exchange)")
        ->check(CLI::Range(size_t{1}, kMaxWorkers));
    app.add_option("--queue", options->queue_depth,
                   "Requests that may wait for a worker before new ones get 503")
        ->check(CLI::Range(size_t{0}, kMaxQueueDepth));
    // The transform runs before the range check, so the limits compare bytes: 4M first becomes 4 *
    // 1024 * 1024 = 4194304. With false, k and kb both mean 1024.
    app.add_option("--max-body", http.max_body_bytes,
                   "Largest request body in bytes (larger gets 413); suffixes k, M allowed")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(size_t{0}, kMaxBodyLimit));
    app.add_option("--max-header", http.max_header_bytes,
                   "Room for the request line and header fields, in bytes")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(kMinHeaderLimit, kMaxHeaderLimit));
    app.add_option("--max-connections", http.max_connections, "Open connections at most")
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("--idle-timeout", http.idle_timeout_s,
                   "Seconds a connection may take to deliver a complete request, or stay "
                   "idle between requests")
        ->check(CLI::Range(1u, 86400u));
    app.add_option("--shutdown-timeout", options->shutdown_timeout_s,
                   "Seconds to let running requests finish after SIGINT or SIGTERM")
        ->check(CLI::Range(0u, 3600u));
    app.add_flag("--quiet", quiet, "No access log");
    app.add_option("--policy", options->policy_path,
                   "Operator policy file: the mail servers and recipients a form may name "
                   "(sets LARKPOST_POLICY for the module)")
        ->envname("LARKPOST_POLICY");
    app.add_flag("--check", options->check,
                 "Check the settings file, the policy and the files it names (password, CAs); "
                 "print ok or each error with its file and line, and exit (0: ok, 1: errors) "
                 "without serving")
        ->configurable(false);
    app.add_option("--metrics", options->metrics_listen,
                   "Serve /metrics in the Prometheus text format on ADDR:PORT, a listener of "
                   "its own (default: none)");
    app.add_option("--admin-socket", options->admin_socket,
                   "Unix socket for larkpost-host queue, submissions and webhooks (default: "
                   "admin.sock in $RUNTIME_DIRECTORY, else none; those commands try "
                   "/run/larkpost/admin.sock then)");
    app.add_option("--audit-log", options->audit_log_path,
                   "File to append one line per Send to (default: stderr; with --quiet, none)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too. Its exit prints the text and
        // returns 0 for those two; the non-zero codes all become 2.
        int code = app.exit(e);
        *exit_code = code == 0 ? 0 : 2;
        return false;
    }
    std::string error;
    std::map<std::string, int> lines;  // of the settings the file gave
    // "FILE, line N: " when the settings file gave `name`, else "".
    const auto where = [&](const char* name) {
        const auto found = lines.find(name);
        return found == lines.end()
                   ? std::string()
                   : options->config_path + ", line " + std::to_string(found->second) + ": ";
    };
    // A path from LARKPOST_CONFIG counts here like the flag, so the default file is tried only
    // when neither names one. An explicit --config "" counts as well, leaves the path empty and so
    // reads no file.
    if (app.count("--config") == 0 && access(default_config, F_OK) == 0) {
        options->config_path = default_config;
    }
    // This must run before the settings are used below. It also records the line each setting came
    // from, which `where` turns into a prefix for later messages.
    if (!options->config_path.empty() &&
        !ApplyConfigFile(&app, options->config_path, &options->config_settings, &error,
                         &options->config_values, &lines)) {
        std::cerr << "larkpost-host: " << error << "\n";
        *exit_code = options->check ? 1 : 2;
        return false;
    }
    // The file may set quiet too, so it is read only now, and access_log must be set before the
    // FastCGI options copy it.
    http.access_log = !quiet;
    options->audit_to_stderr = !quiet;
    if (options->module_path.empty()) {
        options->module_path = DefaultModulePath();
    }
    // The address is resolved even when only FastCGI will serve, so a malformed listen setting is
    // refused in either case.
    if (!ResolveListenAddress(options->listen, &http, &error)) {
        std::cerr << "larkpost-host: " << where("listen") << error
                  << "\nRun with --help for more information.\n";
        *exit_code = options->check ? 1 : 2;
        return false;
    }
    if (!options->fastcgi_listen.empty() &&
        !ResolveFastCgiOptions(app.count("--listen") > 0, where("fastcgi"), options)) {
        *exit_code = options->check ? 1 : 2;
        return false;
    }
    if (!options->metrics_listen.empty()) {
        HttpFrontOptions resolved;
        if (!ResolveFlagAddress("--metrics", options->metrics_listen, where("metrics"),
                                &resolved)) {
            *exit_code = options->check ? 1 : 2;
            return false;
        }
        options->metrics_address = resolved.address;
        options->metrics_loopback = IsLoopbackAddress(resolved);
    }
    return true;
}

}  // namespace larkpost

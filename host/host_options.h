// The host's settings and their command line: every limit has a flag and a
// safe default. Parsed once by the main thread before anything starts.
#pragma once

#include <map>
#include <string>

#include "host/fastcgi/front.h"
#include "host/http/front.h"

namespace larkpost {

constexpr unsigned kDefaultShutdownTimeoutS = 30;  // longest a Send's exchange may still need

struct HostOptions {
    std::string config_path;  // the settings file read (--config, else the default), or empty
    int config_settings = 0;  // how many settings it holds
    std::map<std::string, std::string> config_values;  // its settings as written, by name
    bool check = false;       // --check: check the settings and the policy, then exit
    std::string module_path;  // default: larkpost.so beside the executable, else the installed one
    std::string listen = "127.0.0.1:8080";
    HttpFrontOptions http;
    size_t workers = kDefaultWorkers;
    size_t queue_depth = kDefaultQueueDepth;
    unsigned shutdown_timeout_s = kDefaultShutdownTimeoutS;
    std::string policy_path;  // --policy, else LARKPOST_POLICY; empty: no policy

    std::string fastcgi_listen;    // --fastcgi ADDR:PORT; empty: no FastCGI front
    FastCgiFrontOptions fastcgi;   // its address, and the HTTP front's limits
    bool fastcgi_loopback = true;  // whether that address is a loopback one
    bool serve_http = true;        // false with --fastcgi and no --listen

    std::string metrics_listen;  // --metrics ADDR:PORT; empty: no metrics listener
    sockaddr_storage metrics_address{};
    bool metrics_loopback = true;  // whether that address is a loopback one
    std::string audit_log_path;    // --audit-log FILE; empty: stderr
    std::string admin_socket;      // --admin-socket PATH; empty: $RUNTIME_DIRECTORY's, else none
    bool audit_to_stderr = true;   // false with --quiet and no --audit-log
};

// Parses the command line, then the settings file (--config FILE, else
// LARKPOST_CONFIG, else `default_config` when it exists; nullptr stands for
// the installed one, DefaultConfigPath()) for what the flags left unset.
// Returns true to go on serving (or, with --check, checking); false when the
// program should exit with *exit_code: 0 after --help or --version, 2 after a
// bad flag or setting, 1 after a bad setting with --check (the message is
// already printed).
bool ParseHostOptions(int argc, char** argv, HostOptions* options, int* exit_code,
                      const char* default_config = nullptr);

// The settings file read when none is named: larkpost.conf in the installed
// configuration folder (/etc/larkpost for the Debian package).
const char* DefaultConfigPath();

// Resolves "ADDR:PORT" or "[ADDR6]:PORT" into a socket address. False with
// `error` set when it is malformed or names no address.
bool ResolveListenAddress(const std::string& text, HttpFrontOptions* http, std::string* error);

// Whether the resolved listen address is a loopback one (127.0.0.0/8, ::1,
// or ::ffff:127.x.y.z); a wildcard address is not.
bool IsLoopbackAddress(const HttpFrontOptions& http);

// The directory of the running executable, or "." when it can't be found.
std::string ExecutableDirectory();

// The module a host loads without --module: larkpost.so beside the program
// (a build tree), else the installed one in its folder relative to the
// program's, so a staged or moved installation finds its own.
std::string DefaultModulePath();

}  // namespace larkpost

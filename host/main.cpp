// larkpost-host: loads an extension module and serves it over HTTP until
// SIGINT or SIGTERM, then lets running requests finish and unloads it; on
// SIGHUP it reloads the policy. With --check it only checks the settings and
// the policy. Signals are blocked in every thread and taken by the main
// thread alone.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "host/access_log.h"
#include "host/admin_socket.h"
#include "host/audit_log.h"
#include "host/descriptor_budget.h"
#include "host/extension_module.h"
#include "host/fastcgi/front.h"
#include "host/host_options.h"
#include "host/http/front.h"
#include "host/http/metrics_server.h"
#include "host/idle_trim.h"
#include "host/metrics.h"
#include "host/monotonic_clock.h"
#include "host/policy_reload.h"
#include "host/settings_check.h"
#include "host/worker_pool.h"

namespace {

using namespace larkpost;

constexpr long kSweepIntervalMs = 250;  // how late an expired connection may be cut off
// Blocks the allocator takes from its own heap rather than from the system:
// at least a few request bodies' worth, at most what glibc allows.
constexpr size_t kLeastKeptBlock = 1u << 20;
constexpr size_t kLargestKeptBlock = 32u << 20;
// Free memory a heap keeps at its top for the next request: a 1 MiB form's
// body and mail. Beyond it, a large request's blocks go back once freed.
constexpr size_t kKeptHeapTop = 4u << 20;
// Heaps the request threads share: each keeps its own free top, so glibc's
// default (8 a core) lets a burst leave a heap per thread that took part.
// Four keep Send's rates at 16 and 64 connections (a 1 KiB Send's CPU up 3-5%
// from the locks) and what a burst leaves behind near the idle size.
constexpr int kHeapArenas = 4;
constexpr long kDrainPollMs = 50;

// Waits up to `ms` for a signal of `signals`; returns it, or 0 when none came.
int WaitForSignal(const sigset_t& signals, long ms) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    siginfo_t info;
    int got = sigtimedwait(&signals, &info, &wait);
    return got > 0 ? got : 0;
}

// Raises the descriptor limit and lowers --max-connections, with a warning,
// when both fronts' connections and the workers' mail sockets would not fit:
// otherwise a full front leaves no descriptor for a Send's mail server.
// False, with the reason logged, when not even one connection per front fits.
bool FitDescriptors(HostOptions* options) {
    const size_t limit = RaiseDescriptorLimit();
    const size_t fronts = (options->serve_http ? 1 : 0) + (options->fastcgi_listen.empty() ? 0 : 1);
    const size_t wanted = options->http.max_connections;
    const size_t mail = kDescriptorsPerWorker * options->workers * fronts;
    size_t fitted = 0;
    if (!FitConnections(limit, options->workers, fronts, wanted, &fitted)) {
        LogMessage("the descriptor limit " + std::to_string(limit) + " cannot hold " +
                   std::to_string(mail) + " for mail servers (" + std::to_string(options->workers) +
                   " workers per front) and " + std::to_string(kReservedDescriptors) +
                   " for the host: raise it (ulimit -n) or lower --workers");
        return false;
    }
    if (fitted < wanted) {
        LogMessage("warning: the descriptor limit " + std::to_string(limit) + " holds " +
                   std::to_string(mail) + " for mail servers (" + std::to_string(options->workers) +
                   " workers per front) and " + std::to_string(kReservedDescriptors) +
                   " for the host: --max-connections lowered from " + std::to_string(wanted) +
                   " to " + std::to_string(fitted) + " per front (" + std::to_string(fronts) +
                   (fronts == 1 ? " front)" : " fronts)"));
        options->http.max_connections = static_cast<unsigned>(fitted);
        options->fastcgi.max_connections = static_cast<unsigned>(fitted);
    }
    return true;
}

// Request bodies, up to --max-body, and what the module makes of them are
// allocated and freed by every request: the allocator keeps such blocks for
// the next request rather than handing them back to the system and faulting
// them in again. Its own adaptive thresholds let a 1 MiB form cost about 540
// page faults a request (a millisecond) once a kept session sat in the heap.
// A heap's free top beyond kKeptHeapTop goes back, and the threads share
// kHeapArenas heaps, so a burst of large requests does not stay resident;
// what is left is given back once the host is idle (malloc_trim in main).
void KeepRequestSizedBlocks(size_t max_body) {
    const size_t largest = std::min(kLargestKeptBlock, std::max(kLeastKeptBlock, 2 * max_body));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapTop));
    mallopt(M_ARENA_MAX, kHeapArenas);
}

std::string ServedUrl(const HostOptions& options, uint16_t port) {
    std::string host = options.listen.substr(0, options.listen.rfind(':'));
    return "http://" + host + ":" + std::to_string(port) + options.http.mount;
}

// Opens the audit log as the options say; false with the reason logged.
bool OpenAuditLog(const HostOptions& options, AuditLog* audit) {
    std::string error;
    if (!options.audit_log_path.empty()) {
        if (!audit->OpenFile(options.audit_log_path, &error)) {
            LogMessage(error);
            return false;
        }
    } else if (!options.audit_to_stderr) {
        audit->Silence();
    }
    return true;
}

// Starts the metrics listener that --metrics asks for, reading the gauges of
// the fronts and the module's spool at each scrape; null without --metrics,
// or when it can't listen (logged; `failed` set).
std::unique_ptr<MetricsServer> StartMetrics(const HostOptions& options, const HostMetrics* metrics,
                                            PFN_LARKPOSTSPOOLSTATUS spool_status,
                                            const WorkerGate& gate, const HttpFront& front,
                                            const WorkerPool& pool, const FastCgiFront& fastcgi,
                                            bool* failed) {
    *failed = false;
    if (metrics == nullptr) {
        return nullptr;
    }
    if (!options.metrics_loopback) {
        LogMessage("warning: serving metrics on " + options.metrics_listen +
                   " beyond loopback: anyone who reaches it reads the host's traffic and load");
    }
    const bool serve_http = options.serve_http;
    const bool serve_fastcgi = !options.fastcgi_listen.empty();
    auto server = std::make_unique<
        MetricsServer>(options.metrics_address, metrics, [=, &gate, &front, &pool, &fastcgi] {
        HostGauges gauges;
        gauges.fronts[0] = {serve_http, gate.Running(), gate.Waiting(), front.OpenConnections()};
        gauges.fronts[1] = {serve_fastcgi, pool.Busy(), pool.Queued(), fastcgi.OpenConnections()};
        HSE_LARKPOST_SPOOL_STATUS spool{};
        spool.cbSize = sizeof spool;
        if (spool_status != nullptr && spool_status(&spool)) {
            gauges.spool = {true,
                            spool.ullQueued,
                            spool.ullFailed,
                            spool.ullOldestAgeMs,
                            spool.ullDelivered,
                            spool.ullDeferred,
                            spool.ullFailedAttempts,
                            spool.ullStoredSubmissions,
                            spool.ullAutoRepliesSent,
                            spool.ullAutoRepliesSuppressed,
                            spool.ullAutoRepliesNoAddress,
                            spool.ullAutoRepliesFailed,
                            spool.ullWebhooksQueued,
                            {spool.ullWebhookDelivered, spool.ullWebhookRetried,
                             spool.ullWebhookFailed, spool.ullWebhookDisabled}};
        }
        ReadProcessMemory(&gauges.resident_bytes, &gauges.virtual_bytes);
        return gauges;
    });
    std::string error;
    if (!server->Start(&error)) {
        LogMessage(options.metrics_listen + ": " + error);
        *failed = true;
        return nullptr;
    }
    std::string host = options.metrics_listen.substr(0, options.metrics_listen.rfind(':'));
    LogMessage("serving metrics on http://" + host + ":" + std::to_string(server->Port()) +
               "/metrics");
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "queue") {
        return RunQueueCommand(argc - 2, argv + 2);
    }
    if (argc >= 2 && std::string(argv[1]) == "submissions") {
        return RunSubmissionsCommand(argc - 2, argv + 2);
    }
    if (argc >= 2 && std::string(argv[1]) == "webhooks") {
        return RunWebhooksCommand(argc - 2, argv + 2);
    }
    HostOptions options;
    int exit_code = 0;
    if (!ParseHostOptions(argc, argv, &options, &exit_code)) {
        return exit_code;
    }
    if (options.check) {
        return CheckSettingsAndPolicy(options);
    }
    // LARKPOST_POLICY is set below for the module's load only: a reload reads
    // the settings as they were given.
    const bool policy_variable_given = std::getenv("LARKPOST_POLICY") != nullptr;
    KeepRequestSizedBlocks(std::max(options.http.max_body_bytes, options.fastcgi.max_body_bytes));

    sigset_t stop_signals;  // and SIGHUP, the reload
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every thread
    signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the process

    if (options.config_settings > 0) {
        LogMessage("settings from " + options.config_path);
    }

    // The module reads its operator policy from the environment when loaded.
    if (!options.policy_path.empty()) {
        setenv("LARKPOST_POLICY", options.policy_path.c_str(), 1);
    } else if (options.serve_http && !IsLoopbackAddress(options.http)) {
        LogMessage("warning: serving " + options.listen +
                   " beyond loopback with no --policy: anyone who reaches it can send mail to "
                   "anyone through any mail server this machine reaches");
    }
    if (options.policy_path.empty() && !options.fastcgi_listen.empty() &&
        !options.fastcgi_loopback) {
        LogMessage("warning: serving FastCGI on " + options.fastcgi_listen +
                   " beyond loopback with no --policy: anyone who reaches it can send mail to "
                   "anyone, and FastCGI lets them pose as the front server");
    }
    // With a policy, the module knows whether a page may choose recipients:
    // it warns at load when told what is served beyond loopback.
    std::string beyond =
        options.serve_http && !IsLoopbackAddress(options.http) ? options.listen : "";
    if (!options.fastcgi_listen.empty() && !options.fastcgi_loopback) {
        beyond += (beyond.empty() ? "FastCGI on " : " and FastCGI on ") + options.fastcgi_listen;
    }
    if (!beyond.empty()) {
        setenv(HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE, beyond.c_str(), 1);
    } else {
        unsetenv(HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE);
    }

    if (!FitDescriptors(&options)) {
        return 1;
    }

    ExtensionModule module;
    std::string error;
    if (!module.Load(options.module_path, &error)) {
        LogMessage(error);
        const char* policy = std::getenv("LARKPOST_POLICY");
        if (module.Refused() && policy != nullptr && *policy != '\0') {
            LogMessage(std::string("the module refused to load with the policy ") + policy +
                       "; its reason is on the line before");
        }
        return 1;
    }
    LogMessage("loaded " + options.module_path + ": " + module.Description() + " (interface " +
               std::to_string(module.Version() >> 16) + "." +
               std::to_string(module.Version() & 0xFFFF) + ")");
    if (!policy_variable_given) {
        unsetenv("LARKPOST_POLICY");
    }
    PolicyReload reload(argc, argv, options, module);

    // The operator's queue commands, when the module takes them.
    AdminSocket admin;
    const std::string admin_path =
        options.admin_socket.empty() ? DefaultAdminSocketPath() : options.admin_socket;
    if (!admin_path.empty() && module.QueueRunner() != nullptr) {
        const PFN_LARKPOSTQUEUE run = module.QueueRunner();
        const auto handler = [run](const std::string& command) {
            // Room for the status line before the text, so that a long
            // answer (an export) is put together without another copy.
            constexpr size_t kStatusRoom = 32;
            std::string reply(64 * 1024, '\0');
            DWORD size = static_cast<DWORD>(reply.size());
            DWORD code = run(command.c_str(), reply.data(), &size);
            if (code == HSE_LARKPOST_QUEUE_NO_ROOM) {
                reply = std::string();
                reply.reserve(size + kStatusRoom);
                reply.assign(size, '\0');
                code = run(command.c_str(), reply.data(), &size);
            }
            reply.resize(code != HSE_LARKPOST_QUEUE_NO_ROOM && size > 0 ? size - 1 : 0);
            reply.insert(0, code == 0 ? std::string("OK\n") : "ERR " + std::to_string(code) + "\n");
            return reply;
        };
        if (!admin.Start(admin_path, handler, &error)) {
            LogMessage(error);
            return 1;
        }
        LogMessage("queue commands on " + admin_path);
    }

    // Every Send is written to the audit log, and counted when --metrics is on.
    AuditLog audit;
    if (!OpenAuditLog(options, &audit)) {
        return 1;
    }
    std::unique_ptr<HostMetrics> metrics;
    if (!options.metrics_listen.empty()) {
        metrics = std::make_unique<HostMetrics>();
    }
    options.http.metrics = options.fastcgi.metrics = metrics.get();
    options.http.audit = options.fastcgi.audit = &audit;

    WorkerGate gate(options.workers, options.queue_depth);
    HttpFront front(options.http, module.HttpExtensionProc(), &gate);
    WorkerPool pool(options.workers, options.queue_depth);
    if (options.serve_http && !front.Start(&error)) {
        LogMessage(options.listen + ": " + error);
        return 1;
    }
    if (options.serve_http) {
        LogMessage("serving " + ServedUrl(options, front.Port()) + " (" +
                   std::to_string(options.workers) + " workers); open it in a browser");
    }
    FastCgiFront fastcgi(options.fastcgi, module.HttpExtensionProc(), &pool);
    if (!options.fastcgi_listen.empty()) {
        if (!fastcgi.Start(&error)) {
            LogMessage(options.fastcgi_listen + ": " + error);
            return 1;
        }
        std::string host = options.fastcgi_listen.substr(0, options.fastcgi_listen.rfind(':'));
        LogMessage("serving fastcgi://" + host + ":" + std::to_string(fastcgi.Port()) + " (" +
                   std::to_string(options.workers) +
                   " workers) for a front server: nginx fastcgi_pass, Apache mod_proxy_fcgi");
    }
    bool metrics_failed = false;
    std::unique_ptr<MetricsServer> metrics_server =
        StartMetrics(options, metrics.get(), module.SpoolStatus(), gate, front, pool, fastcgi,
                     &metrics_failed);
    if (metrics_failed) {
        return 1;
    }

    int signal_number = 0;
    IdleTrim idle_trim;
    while ((signal_number = WaitForSignal(stop_signals, kSweepIntervalMs)) == 0 ||
           signal_number == SIGHUP) {
        if (signal_number == SIGHUP) {
            reload.Reload();
        }
        front.SweepConnections();
        if (metrics_server != nullptr) {
            metrics_server->SweepConnections();
        }
        // After a burst, every thread's heap holds the blocks of its largest
        // request: give what is free back once no request is left.
        if (idle_trim.Tick(front.RequestsInFlight() + fastcgi.RequestsInFlight(),
                           ExtensionRequestsRun(), CoarseMonotonicMs())) {
            malloc_trim(0);
        }
    }

    LogMessage(std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
               ": no new connections; finishing " +
               std::to_string(front.RequestsInFlight() + fastcgi.RequestsInFlight()) +
               " request(s)");
    front.BeginDrain();
    fastcgi.BeginDrain();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (front.RequestsInFlight() + fastcgi.RequestsInFlight() == 0) {
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= static_cast<time_t>(options.shutdown_timeout_s)) {
            break;
        }
        if (const int next = WaitForSignal(stop_signals, kDrainPollMs); next == SIGHUP) {
            LogMessage("SIGHUP: no reload while stopping");
        } else if (next != 0) {
            LogMessage("second signal: exiting at once");
            _exit(1);
        }
        front.SweepConnections();
        if (metrics_server != nullptr) {
            metrics_server->SweepConnections();
        }
    }
    if (front.RequestsInModule() + fastcgi.RequestsInModule() > 0) {
        // Unloading would pull the code from under a running request.
        LogMessage(std::to_string(front.RequestsInModule() + fastcgi.RequestsInModule()) +
                   " request(s) still in the module after " +
                   std::to_string(options.shutdown_timeout_s) + " s; exiting without unloading it");
        _exit(1);
    }
    if (metrics_server != nullptr) {
        metrics_server->Stop();
    }
    front.Stop();
    fastcgi.Stop();
    pool.Stop();
    {
        // The module's own threads (the spool's delivery) end within what
        // is left of the shutdown time-out, at least a second.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t spentMs = (now.tv_sec - start.tv_sec) * 1000 +
                                (now.tv_nsec - start.tv_nsec) / 1000000;
        const int64_t leftMs =
            std::max<int64_t>(1000, int64_t{options.shutdown_timeout_s} * 1000 - spentMs);
        admin.Stop();
        if (!module.Terminate(leftMs)) {
            LogMessage("the module's TerminateExtension did not return within " +
                       std::to_string(leftMs) + " ms; exiting without unloading it");
            _exit(1);
        }
    }
    module.Unload();
    LogMessage("stopped");
    return 0;
}

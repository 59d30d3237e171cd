/*
 * Serves scrapes on libmicrohttpd's own polling thread, through static callbacks that receive the
 * MetricsServer as their cls pointer. A new connection gets a heap record, kept in its socket
 * context and entered in the connection table; answering and completing a request update that
 * record, and the close removes and frees it. SweepConnections works on the same table from the
 * caller's thread, so a record must be complete before it goes in and out of the table before it
 * is freed.
 */
#include "host/http/metrics_server.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "host/access_log.h"
#include "host/http/library_log.h"
#include "host/monotonic_clock.h"

namespace larkpost {

namespace {

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kNotFound = "Not found: the metrics are at /metrics\n";
constexpr std::string_view kNotAllowed = "Only GET and HEAD\n";

}  // namespace

struct MetricsCallbacks {
    [[gnu::format(printf, 2, 0)]] static void OnLibraryLog(void* /*cls*/, const char* format,
                                                           va_list args) {
        LogMessage("libmicrohttpd (metrics): " + LibraryLogLine(format, args));
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/,
                                const char* /*upload_data*/, size_t* upload_size, void** request) {
        // The pointer stored here is only a non-null mark that the headers were seen; it is not
        // read back, so there is nothing to free on completion.
        if (*request == nullptr) {
            *request = connection;  // headers only so far: answer once the request is in
            return MHD_YES;
        }
        // Zeroing the size tells the library the bytes were consumed. It calls again with size 0
        // at the end, so a POST gets its 405 only after its body has been read.
        if (*upload_size != 0) {
            *upload_size = 0;  // a body is not wanted: drop it
            return MHD_YES;
        }
        auto* server = static_cast<MetricsServer*>(cls);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        // The context is null when the record could not be allocated; the request is still
        // answered, but the table does not know the connection.
        if (info != nullptr && info->socket_context != nullptr) {
            server->m_connections.StartAnswer(
                static_cast<MetricsConnection*>(info->socket_context));
        }
        unsigned status = MHD_HTTP_OK;
        std::string body;
        const char* type = "text/plain; charset=utf-8";
        // The method is tested before the path, so a POST to /other gets 405, not 404. The path
        // must match exactly: /metrics/ is a 404.
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            body = kNotAllowed;
        } else if (std::strcmp(url, kMetricsPath) != 0) {
            status = MHD_HTTP_NOT_FOUND;
            body = kNotFound;
        } else {
            body = server->m_metrics->Render(server->m_gauges());
            type = kExpositionType;
        }
        // The library sends after this callback has returned and body is gone, so it needs its own
        // copy.
        MHD_Response* response =
            MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) {
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        }
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        // Queueing took the library's own reference; this drops ours, whether or not queueing
        // succeeded.
        MHD_destroy_response(response);
        return queued;
    }

    static void OnCompleted(void* cls, MHD_Connection* connection, void** /*request*/,
                            MHD_RequestTerminationCode /*code*/) {
        auto* server = static_cast<MetricsServer*>(cls);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr) {
            server->m_connections.EndAnswer(static_cast<MetricsConnection*>(info->socket_context),
                                            CoarseMonotonicMs());
        }
    }

    static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                             MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<MetricsServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            // An exception must not unwind through the C library's frames, so a failed allocation
            // leaves a null context, which the other callbacks check for.
            auto* mc = new (std::nothrow) MetricsConnection;
            *socket_context = mc;
            if (mc == nullptr) {
                return;
            }
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            mc->fd = fd ? fd->connect_fd : -1;
            // Inserted only once fd is set, since a sweep on another thread can meet the record
            // from here on.
            server->m_connections.Insert(mc, CoarseMonotonicMs());
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* mc = static_cast<MetricsConnection*>(*socket_context);
            if (mc != nullptr) {
                server->m_connections.Remove(mc);
                delete mc;
                *socket_context = nullptr;
            }
        }
    }
};

MetricsServer::MetricsServer(const sockaddr_storage& address, const HostMetrics* metrics,
                             GaugeReader gauges)
    : m_address(address), m_metrics(metrics), m_gauges(std::move(gauges)) {}

MetricsServer::~MetricsServer() {
    Stop();
}

bool MetricsServer::Start(std::string* error) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    // The library must be told the family of the address passed in MHD_OPTION_SOCK_ADDR; that
    // address also supplies the port, so the port argument stays 0.
    if (m_address.ss_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &MetricsCallbacks::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
        &MetricsCallbacks::OnLibraryLog, this, MHD_OPTION_NOTIFY_COMPLETED,
        &MetricsCallbacks::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
        &MetricsCallbacks::OnConnection, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&m_address), MHD_OPTION_CONNECTION_LIMIT,
        kMetricsConnections, MHD_OPTION_CONNECTION_TIMEOUT, kMetricsIdleTimeoutS, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        *error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    // Asks for the port really bound: with port 0 in the address, the system picks one.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : 0;
    return true;
}

void MetricsServer::SweepConnections() {
    m_connections.Sweep(CoarseMonotonicMs());
}

void MetricsServer::Stop() {
    if (m_daemon != nullptr) {
        // Joins the polling thread and closes what is open, so the closed notifications free their
        // records while the table still exists. Clearing the pointer makes a second Stop, such as
        // the destructor's, do nothing.
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
}

}  // namespace larkpost

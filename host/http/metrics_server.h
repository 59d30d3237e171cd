// The metrics listener: a small HTTP server of its own on libmicrohttpd, apart
// from the module's fronts (one thread, a few connections), that answers
// GET /metrics with the host's metrics in the Prometheus text format, other
// paths with 404 and other methods with 405. A client that holds a connection
// without a whole request (dripping its bytes) is cut at the request's
// deadline, or sooner when a new connection needs its slot. Start and stop
// from one thread; a scrape reads the counters and the gauges on the
// listener's thread; SweepConnections from any one thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host/http/metrics_connections.h"
#include "host/metrics.h"

struct MHD_Daemon;

namespace larkpost {

constexpr unsigned kMetricsConnections = 16;   // a scraper or two, and a curl
constexpr unsigned kMetricsIdleTimeoutS = 10;  // a scraper's request comes at once
// From a connection's start, or the end of its last answer, to the whole of
// its next request: the idle time-out alone restarts with every byte.
constexpr unsigned kMetricsRequestDeadlineS = 10;

class MetricsServer {
  public:
    using GaugeReader = std::function<HostGauges()>;

    MetricsServer(const sockaddr_storage& address, const HostMetrics* metrics, GaugeReader gauges);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and starts serving. False with `error` set when it can't.
    bool Start(std::string* error);
    uint16_t Port() const { return m_port; }
    void Stop();
    // Cuts connections past their whole-request deadline. Call a few times a
    // second while the listener runs.
    void SweepConnections();

  private:
    friend struct MetricsCallbacks;

    sockaddr_storage m_address;
    const HostMetrics* m_metrics;
    GaugeReader m_gauges;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
    MetricsConnectionTable m_connections{kMetricsConnections, kMetricsRequestDeadlineS * 1000LL};
};

}  // namespace larkpost

// The metrics listener: a small HTTP server of its own on libmicrohttpd, apart
// from the module's fronts (one thread, a few connections), that answers
// GET /metrics with the host's metrics in the Prometheus text format, other
// paths with 404 and other methods with 405. Start and stop from one thread;
// a scrape reads the counters and the gauges on the listener's thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host/metrics.h"

struct MHD_Daemon;

namespace larkpost {

constexpr unsigned kMetricsConnections = 16;   // a scraper or two, and a curl
constexpr unsigned kMetricsIdleTimeoutS = 10;  // a scraper's request comes at once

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

  private:
    friend struct MetricsCallbacks;

    sockaddr_storage m_address;
    const HostMetrics* m_metrics;
    GaugeReader m_gauges;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
};

}  // namespace larkpost

// One HTTP connection's state, kept for the connection's life and reused by
// each request on it (no allocation per request once warm), and the table of
// open connections with their deadlines. A connection's request state is
// touched only by the connection's own thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/byte_buffer.h"
#include "host/extension_request.h"
#include "host/monotonic_clock.h"

struct MHD_Connection;
struct MHD_Response;

namespace larkpost {

class HttpFront;

enum class RequestStage {
    kNew,         // request line read, handler not yet called
    kReceiving,   // reading the body for the module
    kDiscarding,  // the host answers itself (pending_*): reading and dropping the body
    kResponded,   // a response is queued
};

struct HttpConnection {
    HttpFront* front = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    char client[INET6_ADDRSTRLEN] = "-";
    // Monotonic ms after which the sweeper closes the connection; 0 while a
    // request is with the module or being answered.
    std::atomic<int64_t> deadline_ms{0};
    HttpConnection* prev = nullptr;
    HttpConnection* next = nullptr;

    RequestStage stage = RequestStage::kNew;
    bool in_flight = false;  // counted among the requests a drain waits for
    int64_t started_us = 0;
    int status = 0;
    size_t bytes = 0;
    const char* fault = nullptr;
    int pending_status = 0;
    MHD_Response* pending_page = nullptr;
    size_t pending_bytes = 0;
    size_t discarded = 0;
    std::string method;
    std::string path;
    std::string query;
    std::string content_type;
    char path_info[1] = {'\0'};
    ByteBuffer body;
    ExtensionResponse response;
};

// The open connections, for the sweeper that closes those past their
// deadline. Insert and Remove come from the connection threads, Sweep from one
// other thread; all under one lock, taken once per connection, not per request.
class ConnectionTable {
  public:
    void Insert(HttpConnection* connection);
    void Remove(HttpConnection* connection);
    // Shuts down the socket of every connection whose deadline has passed;
    // the connection's thread then sees the end and closes it. Returns how many.
    size_t Sweep(int64_t now_ms);
    // Connections inserted and not yet removed.
    size_t Count() const { return m_count.load(std::memory_order_relaxed); }

  private:
    std::mutex m_mutex;
    HttpConnection* m_head = nullptr;
    std::atomic<size_t> m_count{0};
};

}  // namespace larkpost

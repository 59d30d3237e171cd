// One FastCGI connection's protocol state above the records: the one request
// it carries at a time (a second is refused, not multiplexed), that request's
// parameters and body as they arrive within the host's limits, and the
// management replies owed to the front server. No sockets, no clock: the
// front feeds it records. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "host/byte_buffer.h"
#include "host/fastcgi/records.h"
#include "host/front_limits.h"

namespace larkpost {

struct FcgiLimits {
    size_t max_params_bytes = kDefaultMaxHeaderBytes;   // the whole PARAMS stream
    size_t max_body_bytes = kDefaultMaxBodyBytes;       // the whole STDIN stream
    unsigned max_connections = kDefaultMaxConnections;  // told to GET_VALUES
};

// The request on the connection. The texts are the parameters the host uses,
// from the front server (which took them from the client: untrusted).
struct FcgiRequest {
    uint16_t id = 0;
    bool keep_conn = false;
    std::string method;
    std::string query;
    std::string content_type;
    std::string path_info;
    std::string remote_address;
    std::string path;    // REQUEST_URI without its query, else SCRIPT_NAME: for the log
    std::string params;  // the whole PARAMS stream: the header fields the module asks for
    bool has_content_length = false;
    size_t content_length = 0;
    ByteBuffer body;

    void Clear();
};

enum class FcgiEvent {
    kNone,           // nothing beyond writing what Output() holds
    kBegun,          // a request has started (the log's clock starts)
    kReady,          // the request is complete: run it
    kRefused,        // answer RefusalStatus() with the host's page, then close
    kAborted,        // the front server aborted the active request
    kProtocolError,  // the peer broke the protocol: close without answering
};

class FcgiSession {
  public:
    explicit FcgiSession(const FcgiLimits& limits) : m_limits(limits) {}
    FcgiSession(const FcgiSession&) = delete;
    FcgiSession& operator=(const FcgiSession&) = delete;

    // Takes one record. Once kReady or kRefused has come, the request is the
    // front's until EndRequest: records for it are then protocol errors,
    // except ABORT_REQUEST (kAborted); the request's fields are not touched.
    // After kAborted for a request not yet complete, the session has dropped
    // it and queued its END_REQUEST itself.
    FcgiEvent Handle(const FcgiRecord& record);

    // Records owed to the peer that the front has not taken yet.
    std::string& Output() { return m_output; }
    FcgiRequest& Request() { return m_request; }
    int RefusalStatus() const { return m_refusal; }
    // True while a request id is in use (from BEGIN_REQUEST to EndRequest).
    bool Active() const { return m_stage != Stage::kIdle; }
    // True while a request is being received, not yet complete.
    bool Receiving() const { return m_stage == Stage::kParams || m_stage == Stage::kBody; }

    // The answer of the active request, END_REQUEST included, has been
    // written: its id is free and the next request may begin.
    void EndRequest();

  private:
    enum class Stage { kIdle, kParams, kBody, kComplete };

    FcgiEvent Begin(const FcgiRecord& record);
    FcgiEvent Params(std::string_view content);
    FcgiEvent ParamsComplete();
    FcgiEvent Stdin(std::string_view content);
    FcgiEvent Management(const FcgiRecord& record);
    FcgiEvent Refuse(int status);

    const FcgiLimits m_limits;
    Stage m_stage = Stage::kIdle;
    int m_refusal = 0;
    std::string m_params;  // the PARAMS stream until its end
    FcgiRequest m_request;
    std::string m_output;
};

}  // namespace larkpost

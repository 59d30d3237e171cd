// TlsClientContext: the TLS settings every secured connection to a mail server
// shares: TLS 1.2 at least, and the server's certificate always verified,
// against the system's trusted CAs or against those of one file. Made once at
// start-up and only read afterwards, by any number of request threads at once.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace larkpost {

class TlsClientContext {
  public:
    // A context trusting the CAs in `caFile` (PEM), or the system's store when
    // `caFile` is empty. Null with the reason in *reason when the file can't
    // be read or holds no certificate, or OpenSSL can't make a context.
    static std::unique_ptr<TlsClientContext> Create(const std::string& caFile, std::string* reason);

    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    ~TlsClientContext();

    // OpenSSL's context, for the channels made from it.
    ssl_ctx_st* Handle() const { return m_context; }

  private:
    explicit TlsClientContext(ssl_ctx_st* context) : m_context(context) {}

    ssl_ctx_st* m_context;  // owned
};

// OpenSSL's reasons for the latest failures on this thread, joined by "; "
// (or `fallback` when there are none); the thread's queue is emptied.
std::string TakeTlsErrors(const char* fallback);

}  // namespace larkpost

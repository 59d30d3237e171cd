// A fake siteverify endpoint on a free port of 127.0.0.1, over TLS with a
// certificate of the test's own CA (or plain HTTP): one connection at a time,
// each answered as the current script says (a status and body, a body of
// many bytes, or silence until the fake stops), with the posted fields kept
// for the test to check. Its own thread; the test thread scripts and reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fixtures/tls/test_certificates.h"

namespace larkpost::test {

struct SiteVerifyScript {
    int status = 200;
    std::string body;
    size_t fillerBytes = 0;  // when not 0: a body of that many bytes instead
    bool silent = false;     // reads the request and never answers
};

class FakeSiteVerify {
  public:
    // With `ca`, TLS under a certificate for 127.0.0.1 and localhost it signs.
    explicit FakeSiteVerify(TestCertificateAuthority* ca);
    FakeSiteVerify(const FakeSiteVerify&) = delete;
    FakeSiteVerify& operator=(const FakeSiteVerify&) = delete;
    ~FakeSiteVerify();

    bool Ok() const { return m_port != 0; }
    std::string Url() const;

    void Script(const SiteVerifyScript& script);
    // The fields of the last request's form body, decoded, and how many came.
    std::map<std::string, std::string> LastFields() const;
    int Requests() const;

  private:
    void Serve();
    void Answer(int fd);

    void* m_context = nullptr;  // SSL_CTX*, or none for plain HTTP
    int m_listener = -1;
    int m_stop[2] = {-1, -1};  // a byte on it ends the thread
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    SiteVerifyScript m_script;
    std::map<std::string, std::string> m_fields;
    int m_requests = 0;
};

}  // namespace larkpost::test

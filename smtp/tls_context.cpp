#include "smtp/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace larkpost {

namespace {

// OpenSSL fills a certificate's cached extensions (key identifiers,
// constraints) on first use, and its check whether that was done is not safe
// against a concurrent filling. Fill them for every trusted certificate now,
// while one thread owns the context, so handshakes on many threads only read.
void FillCertificateCaches(SSL_CTX* context) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            X509_check_purpose(certificate, -1, 0);
        }
    }
}

}  // namespace

std::unique_ptr<TlsClientContext> TlsClientContext::Create(const std::string& caFile,
                                                           std::string* reason) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *reason = TakeTlsErrors("cannot make a TLS context");
        return nullptr;
    }
    std::unique_ptr<TlsClientContext> made(new TlsClientContext(context));
    // Older protocol versions have known breaks; no mail provider needs them.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Renegotiation is never asked for by this client; refuse the server's.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                      : SSL_CTX_load_verify_file(context, caFile.c_str());
    if (loaded != 1) {
        *reason = TakeTlsErrors("cannot load the trusted certificates");
        return nullptr;
    }
    FillCertificateCaches(context);
    return made;
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(m_context);
}

std::string TakeTlsErrors(const char* fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) {
            text += "; ";
        }
        text += line;
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace larkpost

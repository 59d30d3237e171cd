/*
 * Plays the HTTP server that a siteverify client posts to, on a free loopback port, with TLS when
 * it is given a certificate authority. One thread takes connections one after another, reads a
 * request, records its decoded form fields and sends the scripted answer. The script, the fields
 * and the request count are shared with the test's thread under one mutex. Destruction writes a
 * byte to a pipe that the serving thread polls, and joins the thread before closing the
 * descriptors it uses.
 */
#include "tests/gateway/bot_check/fake_siteverify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace larkpost::test {
namespace {

// Turns + into a space and %XX into the byte it names: "a%20b+c" gives "a b c". A percent sign
// with fewer than two characters after it is kept as it is.
std::string DecodeFormValue(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits pairs at & and then at the first =, so a value may contain further = signs. A piece
// without = is skipped, and of a repeated name the last value stays.
std::map<std::string, std::string> DecodeForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The last piece ends at size(), which puts start at size() + 1 and ends the loop.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        end = end == std::string::npos ? body.size() : end;
        const std::string pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            fields[DecodeFormValue(pair.substr(0, equals))] =
                DecodeFormValue(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return fields;
}

// Reads or writes through TLS when there is a session, else the socket.
struct Channel {
    int fd;
    SSL* ssl;
    long Read(char* buffer, size_t size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size))
                              : read(fd, buffer, size);
    }
    // Either call may take only part of the data, so it goes on until all is written. A result of
    // zero counts as failure, as retrying it could loop forever.
    bool Write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const long wrote =
                ssl != nullptr
                    ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                    : send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        return true;
    }
};

}  // namespace

FakeSiteVerify::FakeSiteVerify(TestCertificateAuthority* ca) {
    // Needed for the TLS path above all: SSL_write cannot be given MSG_NOSIGNAL as send is. The
    // setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer
    if (ca != nullptr) {
        const IssuedCertificate issued = ca->Issue("siteverify", {"localhost"}, {"127.0.0.1"});
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr ||
            SSL_CTX_use_certificate_chain_file(context, issued.certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, issued.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // Accepts null, so one branch serves all three failures. No thread has been started,
            // and the destructor allows for that.
            SSL_CTX_free(context);
            return;
        }
        m_context = context;
    }
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(m_listener, 8) != 0 || pipe(m_stop) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    m_port = ntohs(address.sin_port);
    // Started last, when the listener, the pipe and the TLS context it uses are in place.
    m_thread = std::thread([this] { Serve(); });
}

FakeSiteVerify::~FakeSiteVerify() {
    if (m_thread.joinable()) {
        // The byte is never read, so the pipe stays readable and wakes the poll in Answer as well
        // as the one in Serve.
        const char byte = 0;
        (void)!write(m_stop[1], &byte, 1);
        m_thread.join();
    }
    for (const int fd : {m_listener, m_stop[0], m_stop[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string FakeSiteVerify::Url() const {
    return std::string(m_context != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(m_port) + "/siteverify";
}

void FakeSiteVerify::Script(const SiteVerifyScript& script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = script;
}

std::map<std::string, std::string> FakeSiteVerify::LastFields() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fields;
}

int FakeSiteVerify::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeSiteVerify::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // The pipe is looked at before the listener, so a stop wins over a waiting client.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Answer(fd);
            close(fd);
        }
    }
}

void FakeSiteVerify::Answer(int fd) {
    timeval wait{5, 0};  // a client that sends nothing does not hold the fake forever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = nullptr;
    if (m_context != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
        SSL_set_fd(ssl, fd);
        // A failed handshake ends here, before the request is counted.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    Channel channel{fd, ssl};
    std::string request;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    // Reads on until the headers, their four closing bytes and the announced body have arrived:
    // headers ending at 120 with a length of 30 make 154 bytes.
    while (headerEnd == std::string::npos || request.size() < headerEnd + 4 + wanted) {
        const long got = channel.Read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(got));
        if (headerEnd == std::string::npos &&
            (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            // A match after the headers, or none at all (npos), is not below headerEnd and counts
            // as no body. 16 is the length of the text searched for.
            const size_t length = request.find("Content-Length: ");
            wanted = length < headerEnd ? std::stoul(request.substr(length + 16)) : 0;
        }
    }
    SiteVerifyScript script;
    {
        // Recorded before the answer is sent, so a client that has its answer finds its request
        // counted. The script is copied so that the lock is not held while sending or waiting.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_requests;
        m_fields = headerEnd == std::string::npos ? std::map<std::string, std::string>{}
                                                  : DecodeForm(request.substr(headerEnd + 4));
        script = m_script;
    }
    if (script.silent) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        poll(fds, 2, -1);  // until the client gives up or the fake stops
    } else {
        // A filler size other than zero takes the place of the scripted body.
        const std::string body =
            script.fillerBytes != 0 ? std::string(script.fillerBytes, 'x') : script.body;
        channel.Write("HTTP/1.1 " + std::to_string(script.status) +
                      " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        // Frees the session but leaves the socket open; Serve closes it.
        SSL_free(ssl);
    }
}

}  // namespace larkpost::test

// The relay the operator's policy fixes for every mail: its host and port, how
// the connection to it is secured (TLS mode, trusted CAs), the login, and the
// sender address the mail carries. Part of the immutable policy; the password
// is read once at start-up into memory that is wiped when the policy goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

constexpr int kSmtpPort = 25;               // the mail server's port when none is named
constexpr int kSubmissionPort = 587;        // STARTTLS unless the policy says otherwise
constexpr int kSubmissionsPort = 465;       // TLS from the first byte unless told otherwise
constexpr size_t kMaxPasswordBytes = 1024;  // a password file is one short line

enum class RelayTls { None, StartTls, Implicit };

// Bytes that must not outlive their owner: moved, never copied, and
// overwritten before their memory is released. One owner at a time.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view bytes);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    std::string_view View() const { return {m_bytes, m_size}; }
    bool IsEmpty() const { return m_size == 0; }

  private:
    void Release();

    char* m_bytes = nullptr;  // owned
    size_t m_size = 0;
};

class RelaySettings {
  public:
    // The `server` setting's host, or "" when each form names its own server.
    const std::string& Host() const { return m_host; }
    // Its port: 25 unless `server` names another.
    int Port() const { return m_port; }
    // `tls`, or its default for the port: 587 STARTTLS, 465 TLS at once,
    // any other port none.
    RelayTls Tls() const { return m_tls; }
    // `tls-ca-file`: the CAs to trust instead of the system's, or "".
    const std::string& CaFile() const { return m_caFile; }
    int CaFileLine() const { return m_caFileLine; }
    // `auth-user`, or "" for no login; its password from `auth-password-file`
    // once LoadOperatorPolicy has read it.
    const std::string& AuthUser() const { return m_authUser; }
    const Secret& Password() const { return m_password; }
    // `sender`: the address of MAIL FROM and the From line, or "" for the form's from.
    const std::string& Sender() const { return m_sender; }

    bool IsEmpty() const;

  private:
    friend class RelayReader;  // the parser and the password file's reader

    std::string m_host;
    int m_port = kSmtpPort;
    RelayTls m_tls = RelayTls::None;
    std::string m_caFile;
    std::string m_authUser;
    std::string m_passwordFile;
    Secret m_password;
    std::string m_sender;
    int m_caFileLine = 0;
    int m_passwordFileLine = 0;
};

// Reads "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT" (port 1 to 65535; 25
// when none): the one reading of a server address with a port. `host` gets
// the text without brackets. False when `text` has no such shape (brackets
// around anything but an IPv6 address included); `host` is then unchecked.
// A bare host's shape is the caller's to check.
bool SplitServerAddress(std::string_view text, std::string_view* host, int* port);

// The relay's settings as the policy parser meets them, then the checks
// between them, then the password file. One policy being read at a time.
class RelayReader {
  public:
    explicit RelayReader(RelaySettings* relay) : m_relay(relay) {}

    // Whether `name` is a setting of the relay.
    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "server, tls, tls-ca-file, auth-user, "
        "auth-password-file, sender";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line: fills in the defaults and checks the settings
    // against each other. False with the line to blame and the reason.
    bool Finish(int* line, std::string* reason);

    // The line of `server`, or 0 while none was read.
    int ServerLine() const { return m_serverLine; }

    // Reads the password file that `relay` names, if any, into its password:
    // a regular file no one but its owner may read, at most
    // kMaxPasswordBytes, one trailing line end dropped, and no other line
    // break or zero byte. False with the setting's line and the reason
    // (never a byte of the file's content).
    static bool LoadPassword(RelaySettings* relay, int* line, std::string* reason);

  private:
    RelaySettings* m_relay;
    int m_serverLine = 0;
    int m_tlsLine = 0;
    int m_authUserLine = 0;
    int m_senderLine = 0;
};

}  // namespace larkpost

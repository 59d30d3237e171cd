// The sessions with the relay that the gateway keeps open between mails: how
// many, how long one may stay idle, how many mails one carries; the policy's
// keep-sessions settings, which need the relay's fixed server. Part of the
// immutable policy; any thread reads it.
#pragma once

#include <string>
#include <string_view>

namespace larkpost {

// Each kept session holds a descriptor here and a slot at the relay.
constexpr int kMaxKeptSessions = 1024;
// Well under the time a relay waits for an idle client (Postfix: 300 s).
constexpr int kDefaultKeptIdleSeconds = 30;
constexpr int kMaxKeptIdleSeconds = 3600;
// Then a fresh session, as relays limit the mails of one session.
constexpr int kDefaultKeptMaxMails = 100;
constexpr int kMaxKeptMaxMails = 100000;

struct KeptSessions {
    int sessions = 0;  // keep-sessions; 0: a session of its own for each mail, ended with QUIT
    int idleSeconds = kDefaultKeptIdleSeconds;  // keep-sessions-idle
    int maxMails = kDefaultKeptMaxMails;        // keep-sessions-max-mails
};

// The keep-sessions settings as the policy parser meets them, then their
// check against the relay's server. One policy being read at a time.
class KeptSessionsReader {
  public:
    explicit KeptSessionsReader(KeptSessions* kept) : m_kept(kept) {}

    // Whether `name` is one of these settings.
    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "keep-sessions, keep-sessions-idle, keep-sessions-max-mails";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line, with the line of the relay's server (0: none):
    // false with the line to blame and the reason when a setting lacks what
    // it needs.
    bool Finish(int serverLine, int* line, std::string* reason) const;

  private:
    KeptSessions* m_kept;
    int m_sessionsLine = 0;
    int m_idleLine = 0;
    int m_maxMailsLine = 0;
};

}  // namespace larkpost

// AllSignalsBlocked: every signal blocked on the calling thread while it
// lives, the previous mask restored after. A thread started meanwhile inherits
// the full mask, so signals stay with the threads that wait for them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace larkpost {

class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t m_previous;
};

}  // namespace larkpost

// Lets a bench server run until SIGTERM or SIGINT. Make one before starting any thread, so
// every thread inherits the blocked set and the signal stays pending for Wait to take.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace bench {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once SIGTERM or SIGINT arrives.
  void Wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace bench

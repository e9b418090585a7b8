#pragma once
// How many inbound connections the process takes on: its descriptor limit, raised at start, and
// the admission gate that the accept loops pass before each accept.
//
// The gate pauses accepting (the log says so once, and again when accepting resumes with room
// to spare: below nine tenths of the connection limit, or with descriptors free again) while
//  - the open inbound connections reach `max-open-connections` (0: no such limit), or
//  - descriptors run short: an accepted connection's descriptor number is at or above the
//    high-water mark (three quarters of the soft limit). The system hands out the lowest free
//    number, so every number below it is in use; accepting resumes once the lowest free number
//    is below the mark again (probed while paused).
// Clients wait in the listen backlog meanwhile, instead of being accepted and then failing deep
// inside a dial for want of a descriptor.
#include <cstdint>
#include <functional>
#include <utility>

namespace torvane::adapter::inbound {

struct DescriptorLimit {
  int64_t soft = 0, hard = 0;  // after the raise; -1 for unlimited
  int64_t before = 0;          // the soft limit found at start
};

// Raises the soft limit of open descriptors to the hard limit (capped at the system's
// fs.nr_open) and logs both; does its work once per process, later calls return the same.
DescriptorLimit RaiseDescriptorLimit();

// The open inbound connections past which accepts pause; 0 for no limit of its own.
void SetMaxOpenConnections(int64_t n);
int64_t MaxOpenConnections();
// The descriptor number from which accepts pause (three quarters of the current soft limit).
int64_t DescriptorHighWater();
// Open inbound connections admitted by the gate.
int64_t OpenInboundConnections();

// One admitted connection, counted until the ticket is destroyed.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(AdmissionTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  AdmissionTicket& operator=(AdmissionTicket&& o) noexcept;
  ~AdmissionTicket();

 private:
  friend AdmissionTicket Admit(int fd);
  bool held_ = false;
};

// Waits while the gate is past a high-water mark; false as soon as closed() is true (checked on
// every wake-up; WakeAdmissionWaiters wakes the waiters at once).
bool WaitForAdmission(const std::function<bool()>& closed);
// Counts an accepted connection whose descriptor number is fd (-1: not a plain socket).
AdmissionTicket Admit(int fd);
// Wakes every waiter so that it looks at its closed() again (a listener is closing).
void WakeAdmissionWaiters();

}  // namespace torvane::adapter::inbound

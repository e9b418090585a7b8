#pragma once
// The single-instance lock: an abstract unix socket named by the user id and a key (the
// program's name). The first process binds it and serves; a later launch finds it taken, hands
// its arguments and working folder to the first over that socket and ends. Abstract sockets
// carry no file permissions, so the server takes a hand-over only from a peer of its own user
// (SO_PEERCRED).
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::app::shell {

// A second launch's hand-over.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// Wire form: "TWL1", the argument count (u32, big-endian), each argument as a u32 length and
// its bytes, then the working folder the same way. Nothing may follow.
inline constexpr size_t kMaxLaunchMessage = 64 * 1024;
inline constexpr size_t kMaxLaunchArgs = 4096;
std::string EncodeLaunch(const Launch& launch);
Result<Launch> DecodeLaunch(std::string_view bytes);

// The socket's abstract name (without the leading NUL byte).
std::string InstanceSocketName(uid_t uid, std::string_view key);

class InstanceLock {
 public:
  using Handler = std::function<void(Launch)>;
  ~InstanceLock();

  enum class Outcome { kAcquired, kHandedOver };
  // Takes the lock under `name`, or hands `launch` to the process that holds it. A holder that
  // is going away (its socket refuses) is waited for up to `wait_ms`, then the lock is taken.
  static Result<Outcome> Acquire(const std::string& name, const Launch& launch,
                                 std::unique_ptr<InstanceLock>* lock, int wait_ms = 3000);

  // Serves hand-overs on a thread of its own; `handler` runs on that thread.
  void Serve(Handler handler);
  // Gives the name up (a restart hands it to the new process); Retake binds it again.
  void Release();
  Error Retake();
  // Hand-overs refused because the peer was another user or the message was malformed.
  int refused() const { return refused_.load(); }

 private:
  explicit InstanceLock(std::string name) : name_(std::move(name)) {}
  static Result<int> Bind(const std::string& name, int* err = nullptr);
  void Loop(int fd);
  void ServeOne(int client);

  std::string name_;
  Handler handler_;
  std::atomic<int> fd_{-1};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> refused_{0};
};

}  // namespace torvane::app::shell

/*
 * Lets one process own an abstract socket name and makes later launches pass their arguments to
 * it. Acquire binds the name or, if it is taken, connects and sends the encoded launch through
 * HandOver, which waits for a one-byte answer. In the owner, Serve starts a thread whose Loop
 * accepts connections and gives each to ServeOne to check, read, decode, answer and pass to the
 * handler. Launches that connect before Serve is called wait in the listen queue, within their own
 * time limit. Release stops the thread and frees the name; Retake binds it again and resumes with
 * the stored handler.
 */
#include "app/shell/instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace torvane::app::shell {

namespace {

constexpr std::string_view kMagic = "TWL1";
// Spans a whole exchange, not one call: in HandOver, sending and waiting for the answer share it;
// in ServeOne it limits the reading.
constexpr int kIoTimeoutMs = 2000;

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

bool GetU32(std::string_view& in, uint32_t* v) {
  if (in.size() < 4) return false;
  *v = 0;
  // The cast matters where char is signed: 0xff would otherwise widen to -1 and set all the higher
  // bits.
  for (int i = 0; i < 4; i++) *v = *v << 8 | static_cast<uint8_t>(in[i]);
  in.remove_prefix(4);
  return true;
}

bool GetText(std::string_view& in, std::string* out) {
  uint32_t n = 0;
  if (!GetU32(in, &n) || n > in.size()) return false;
  out->assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Every byte that `len` covers belongs to an abstract name, so the unused zeros of `sun_path` must
// not be counted: a 20-byte name gives 2 + 1 + 20 = 23. The caller must keep the name within 107
// bytes.
sockaddr_un Address(const std::string& name, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Sends the hand-over and waits for the one-byte acknowledgement.
Error HandOver(int fd, const std::string& message) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  size_t off = 0;
  while (off < message.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return Error::New("the running instance does not read");
    ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return Error::New(std::string("hand-over failed: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  // ServeOne reads until the end of input; without this half-close it would run into its timeout
  // and never answer.
  shutdown(fd, SHUT_WR);
  char ack = 0;
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return Error::New("the running instance did not answer");
    ssize_t n = recv(fd, &ack, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && ack == '1') return {};
    return Error::New("the running instance refused the hand-over");
  }
}

}  // namespace

// For one argument "ab" and the folder "/" the message has 4 + 4 + (4 + 2) + (4 + 1) = 19 bytes.
std::string EncodeLaunch(const Launch& launch) {
  std::string out(kMagic);
  PutU32(out, static_cast<uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    PutU32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  PutU32(out, static_cast<uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

Result<Launch> DecodeLaunch(std::string_view in) {
  if (in.size() > kMaxLaunchMessage) return Error::New("launch message too long");
  if (in.substr(0, kMagic.size()) != kMagic) return Error::New("not a launch message");
  in.remove_prefix(kMagic.size());
  uint32_t count = 0;
  if (!GetU32(in, &count)) return Error::New("launch message truncated");
  // Each argument takes at least its 4-byte length: a count beyond that cannot be real.
  if (count > kMaxLaunchArgs || count > in.size() / 4) return Error::New("too many arguments");
  Launch launch;
  // The count check above bounds this allocation by the bytes received: with 11 bytes left after
  // the count, at most 2 arguments pass.
  launch.args.resize(count);
  for (auto& a : launch.args)
    if (!GetText(in, &a)) return Error::New("launch message truncated");
  if (!GetText(in, &launch.cwd)) return Error::New("launch message truncated");
  if (!in.empty()) return Error::New("trailing bytes after the launch message");
  return launch;
}

// With uid 1000 the prefix takes 23 bytes and leaves 84 for the key; a ten-digit uid still leaves
// 78.
std::string InstanceSocketName(uid_t uid, std::string_view key) {
  std::string name = "tarnwell-instance/" + std::to_string(uid) + "/";
  // The abstract name has room for 107 bytes; longer keys are cut (the uid stays in front).
  name += key.substr(0, 107 - name.size());
  return name;
}

InstanceLock::~InstanceLock() { Release(); }

// Sets `err` only when bind itself fails, so Acquire can tell a taken name from other failures.
// errno is saved first because close may change it.
Result<int> InstanceLock::Bind(const std::string& name, int* err) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  socklen_t len = 0;
  sockaddr_un a = Address(name, &len);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    close(fd);
    if (err) *err = e;
    return Error::New(std::string("bind: ") + std::strerror(e));
  }
  if (listen(fd, 16) != 0) {
    int e = errno;
    close(fd);
    return Error::New(std::string("listen: ") + std::strerror(e));
  }
  return fd;
}

Result<InstanceLock::Outcome> InstanceLock::Acquire(const std::string& name, const Launch& launch,
                                                    std::unique_ptr<InstanceLock>* lock,
                                                    int wait_ms) {
  if (name.size() > 107) return Error::New("instance name too long");
  std::string message = EncodeLaunch(launch);
  if (message.size() > kMaxLaunchMessage) return Error::New("arguments too long to hand over");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Each round tries to bind first and to connect second, so a name freed in between is taken in
  // the next round. Only a refused connection is retried; an error from HandOver is returned at
  // once.
  for (;;) {
    int err = 0;
    auto fd = Bind(name, &err);
    if (fd) {
      lock->reset(new InstanceLock(name));
      (*lock)->fd_.store(*fd);
      return Outcome::kAcquired;
    }
    if (err != EADDRINUSE) return fd.error();
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
    socklen_t len = 0;
    sockaddr_un a = Address(name, &len);
    int rc = connect(c, reinterpret_cast<sockaddr*>(&a), len);
    if (rc == 0 || errno == EINPROGRESS || errno == EAGAIN) {
      Error e = HandOver(c, message);
      close(c);
      if (!e) return Outcome::kHandedOver;
      return e;
    }
    close(c);
    // Bound but refusing: the holder is closing its socket. Try again until it is gone.
    if (std::chrono::steady_clock::now() >= deadline)
      return Error::New("another instance holds the lock and does not answer");
    // The default 3000 ms allows about 60 rounds; a `wait_ms` of 0 still gets one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InstanceLock::Serve(Handler handler) {
  handler_ = std::move(handler);
  int fd = fd_.load();
  if (fd < 0 || thread_.joinable()) return;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, fd] { Loop(fd); });
}

void InstanceLock::Loop(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    // Clients are served one at a time, handler included, so a slow handler uses up the time the
    // next launch waits for its answer.
    ServeOne(c);
    close(c);
  }
}

void InstanceLock::ServeOne(int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    refused_++;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  std::string message;
  char buf[4096];
  for (;;) {
    if (!WaitFor(c, POLLIN, deadline)) {
      refused_++;
      return;
    }
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      refused_++;
      return;
    }
    if (n == 0) break;
    message.append(buf, static_cast<size_t>(n));
    if (message.size() > kMaxLaunchMessage) {
      refused_++;
      return;
    }
  }
  auto launch = DecodeLaunch(message);
  if (!launch) {
    refused_++;
    return;
  }
  // Answered before the handler runs, so the other process can end without waiting for it. The
  // byte means the launch was decoded, not that it was acted on.
  send(c, "1", 1, MSG_NOSIGNAL);
  if (handler_) handler_(std::move(*launch));
}

// The order matters: the thread is woken and joined before the pipe and socket are closed, so Loop
// never polls a closed or reused descriptor. The -1 values make a second call, such as the
// destructor's, do nothing. It must not be called from the handler, since a thread cannot join
// itself.
void InstanceLock::Release() {
  if (thread_.joinable()) {
    ssize_t ignored = write(wake_[1], "x", 1);
    (void)ignored;
    thread_.join();
  }
  for (int& w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
  int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

// Succeeds at once if the name is still held. Otherwise it binds once without waiting, so a name
// held by another process comes back as an error.
Error InstanceLock::Retake() {
  if (fd_.load() >= 0) return {};
  auto fd = Bind(name_);
  if (!fd) return fd.error();
  fd_.store(*fd);
  if (handler_) Serve(handler_);
  return {};
}

}  // namespace torvane::app::shell

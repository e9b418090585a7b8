/*
 * Runs one external program per Peer and tells whether it came up, exited or ran out of time.
 * Start, StartUntil and Restart all go through Launch, which stops the previous program, forks,
 * and polls a readiness function until it holds, the child exits or the limit passes. They share
 * pid_, which is positive only while a child is still to be waited for.
 */
#include "testing/peer.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace torvane::testing {
namespace {

// The full path of a program on the PATH ("" when none), found before forking so that the child
// only has to exec.
std::string FindProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (;;) {
    size_t colon = rest.find(':');
    // An empty entry means the current folder: "/bin::/sbin" is searched as /bin, then ".", then
    // /sbin.
    std::string dir(rest.substr(0, colon));
    std::string full = (dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool HaveProgram(std::string_view name) { return !FindProgram(name).empty(); }

bool CanIsolate() {
  // Tried for real, since an installed unshare does not show that the kernel permits it; the
  // answer is kept for the process's life.
  static const bool can =
      HaveProgram("unshare") && std::system("unshare -Urm true >/dev/null 2>&1") == 0;
  return can;
}

bool CanIsolateAsRoot() {
  static const bool can = ::geteuid() == 0 && HaveProgram("unshare") &&
                          std::system("unshare -m true >/dev/null 2>&1") == 0;
  return can;
}

std::string ShadowLine(const std::string& user, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(password.c_str(), "$6$torvanetest$", data.get());
  // When hashing fails, "!" stands in the hash field, which no password matches.
  return user + ":" + (hash ? hash : "!") + ":19000:0:99999:7:::\n";
}

Peer::Peer(const std::string& tag) : dir_(tag) {}

Peer::~Peer() { Stop(); }

bool Peer::Start(const Command& command, Proto proto, Duration limit) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The command is built anew for each attempt, so its configuration carries the new port.
    port_ = proto == Proto::TCP ? ReservePort() : UdpPort();
    switch (Launch(command(port_), Ready(proto), limit)) {
      case Outcome::Up: return true;
      case Outcome::TimedOut: Stop(); return false;
      case Outcome::Exited: break;  // most likely the port: once more on another
    }
  }
  return false;
}

bool Peer::StartUntil(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                      Duration limit) {
  port_ = 0;
  if (Launch(argv, ready, limit) == Outcome::Up) return true;
  Stop();
  return false;
}

std::function<bool()> Peer::Ready(Proto proto) const {
  // Reads pid_ when called, not when made: this function exists before Launch has forked.
  return [this, proto] { return ListensOn(pid_, port_, proto); };
}

Peer::Outcome Peer::Launch(const std::vector<std::string>& command, const std::function<bool()>& up,
                           Duration limit) {
  // Frees the port first, which Restart relies on to reuse it.
  Stop();
  std::vector<std::string> argv;
  if (!overlays_.empty()) {
    // sh runs the mounts inside the new namespaces, then becomes the program.
    std::string script;
    int n = 1;
    // Paths travel as positional parameters, so they need no quoting. Two overlays use $1 to $4
    // and leave n at 5; "shift 4" then leaves just the program's command line in "$@".
    for (size_t i = 0; i < overlays_.size(); ++i, n += 2)
      script +=
          "mount --bind \"$" + std::to_string(n) + "\" \"$" + std::to_string(n + 1) + "\" && ";
    script += "shift " + std::to_string(n - 1) + " && exec \"$@\"";
    // -Ur maps the caller to root in a new user namespace, which is what lets it mount without
    // being root. The last "sh" fills $0.
    argv = {
        FindProgram("unshare"), keep_users_ ? "-m" : "-Urm", "--", "/bin/sh", "-c", script, "sh"};
    for (const auto& [source, target] : overlays_) argv.insert(argv.end(), {source, target});
  }
  argv.insert(argv.end(), command.begin(), command.end());
  argv[0] = FindProgram(argv[0]);
  int out = ::open((dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (argv[0].empty() || out < 0) {
    if (out >= 0) ::close(out);
    dir_.Write("output", "cannot run " + command.front() + "\n");
    // Not Exited, which would make Start try further ports for a program that cannot run.
    return Outcome::TimedOut;
  }
  // These pointers reach into argv, which must stay unchanged until the exec; they are gathered
  // before the fork because the child must not allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The peer gets a process group of its own (so Stop
    // reaches its workers) and ends when the test process dies without stopping it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return Outcome::TimedOut;
  ::setpgid(pid, pid);  // also from this side, so that Stop cannot race the child's own call
  pid_ = pid;
  const TimePoint end = Now() + limit;
  while (Now() < end) {
    int status;
    // The exit is checked before readiness, and pid_ is cleared once the child is reaped, so that
    // Stop cannot signal a number the system has reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ::kill(-pid, SIGKILL);  // workers it may have left
      return Outcome::Exited;
    }
    if (up()) return Outcome::Up;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the kernel's socket tables
  }
  // The program is still running here and pid_ still names it, so a later Stop can end it.
  return Outcome::TimedOut;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Cleared up front, so a second Stop, such as the destructor's, does nothing.
  pid_ = -1;
  ::kill(-pid, SIGTERM);
  const TimePoint end = Now() + std::chrono::seconds(5);
  int status;
  // Zero means the child is still running; any other result ends the wait.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Now() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // workers that outlived their leader
}

bool Peer::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

std::string Peer::Output(const std::string& log) const {
  std::string text = dir_.Read("output");
  if (!log.empty()) text += dir_.Read(log);
  return text;
}

}  // namespace torvane::testing

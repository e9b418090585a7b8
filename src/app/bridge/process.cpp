// Process methods of the page: run a program to its end, start one in the background with its
// output forwarded as events, stop a process, and describe one from /proc.
#include "app/bridge/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/paths.h"
#include "core/common/encoding/format.h"
#include "core/common/net/netfd.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

extern char** environ;

namespace torvane::app::bridge {

// The first field that cannot be read ends the parse with its error, so a caller does not get
// half-filled options.
Result<ExecOptions> ExecOptions::FromJson(const Json& j) {
  ExecOptions o;
  if (Error e = ReadField(j, "PidFile", o.PidFile)) return e;
  if (Error e = ReadField(j, "LogFile", o.LogFile)) return e;
  if (Error e = ReadField(j, "StopOutputKeyword", o.StopOutputKeyword)) return e;
  if (Error e = ReadField(j, "WorkingDirectory", o.WorkingDirectory)) return e;
  if (Error e = ReadField(j, "Convert", o.Convert)) return e;
  if (Error e = ReadField(j, "Env", o.Env)) return e;
  return o;
}

namespace {

// The program: the page path when a file is there, the name unchanged (looked up on the
// search path) when nothing is there.
std::string ResolveProgram(const std::string& program) {
  std::string resolved = ResolvePath(program);
  struct stat st;
  // Only a missing file falls back to the bare name. Other stat failures keep the resolved path,
  // so that the spawn reports the problem against it.
  if (stat(resolved.c_str(), &st) != 0 && errno == ENOENT) return program;
  return resolved;
}

// Starts the child with stdout and stderr on out_fd (or /dev/null when -1).
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const ExecOptions& opts, int out_fd) {
  // argv_s owns the text that argv points into. It is filled completely before the pointers are
  // taken, because growth would move the strings.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Inherited entries whose name is in opts.Env are left out before the new values are added, so
  // the child does not see two values for one name.
  std::map<std::string, std::string> extra = opts.Env;
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && extra.count(std::string(kv.substr(0, eq)))) continue;
    env_s.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Gives the child an immediate end of input instead of this process's own stdin.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The descriptors passed in are close-on-exec; the copies made by dup2 are not, so the child
    // keeps the output only as 1 and 2.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (!opts.WorkingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&fa, opts.WorkingDirectory.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. Without this reset a child could inherit a state
  // in which the SIGINT of SendExitSignal has no effect.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid. SendExitSignal relies
  // on this to reach the child's own descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // A name with a slash is run as a path; a bare name such as "ls" is searched for.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence rc in the texts below.
  if (rc != 0) {
    if (search && rc == ENOENT)
      return Error::New("exec: \"" + program + "\": executable file not found in $PATH");
    return Error::New("fork/exec " + program + ": " + ErrnoError(rc).Text());
  }
  return pid;
}

// Reads from a non-blocking descriptor, parking the task (or the thread) while nothing is there.
class PipeReader {
 public:
  // The descriptor belongs to the NetFD from here on. Callers close it themselves only on paths
  // where no reader was made.
  explicit PipeReader(int fd) : fd_(std::make_shared<net::NetFD>(fd)) {}
  const std::shared_ptr<net::NetFD>& fd() const { return fd_; }
  // Bytes read; 0 at the end of the stream; an error on failure.
  Result<size_t> Read(char* buf, size_t n) {
    for (;;) {
      net::NetFD::Use use(*fd_);
      if (!use) return errors::NetClosing;
      ssize_t r = ::read(fd_->Sysfd(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError(errno);
      if (Error e = fd_->Wait(net::NetFD::kRead)) {
        // A deadline set when the child exits must not drop what the child wrote just before:
        // the wake-up that carried the data can report the deadline first.
        if (Is(e, errors::Timeout)) {
          r = ::read(fd_->Sysfd(), buf, n);
          if (r > 0) return static_cast<size_t>(r);
        }
        return e;
      }
    }
  }

 private:
  std::shared_ptr<net::NetFD> fd_;
};

// Only the read end is non-blocking. The write end becomes the child's stdout, where ordinary
// programs expect writes to block. Close-on-exec keeps both ends out of other children, whose copy
// of the write end would hold back the end of the stream.
Result<std::pair<int, int>> NonBlockingPipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return ErrnoError(errno);
  fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
  return std::pair<int, int>{p[0], p[1]};
}

std::string TrimSpace(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

}  // namespace

// Empty text stands for success, and callers test for that. Exit code 3 gives "exit status 3".
std::string ExitStatusText(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGKILL: return "signal: killed";
      case SIGINT: return "signal: interrupt";
      case SIGTERM: return "signal: terminated";
      default: {
        // The system's wording starts with a capital: "Segmentation fault" becomes "signal:
        // segmentation fault".
        std::string s = strsignal(WTERMSIG(status));
        if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        return "signal: " + s;
      }
    }
  }
  return "exit status unknown";
}

// Reaps the child, so it is called once per child: afterwards the kernel may give the pid to
// another process. A pidfd turns readable when the process ends, which lets the caller wait
// without polling. Where the kernel refuses the call or its flag, the loop below checks every 10
// ms.
int WaitChild(pid_t pid) {
  int status = 0;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, O_NONBLOCK));
  if (pfd >= 0) {
    net::NetFD fd(pfd);
    for (;;) {
      // Asked before waiting, so a child that has already ended is collected at once.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return status;
      net::NetFD::Use use(fd);
      fd.Wait(net::NetFD::kRead);
    }
  }
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return status;
    runtime::SleepFor(std::chrono::milliseconds(10));
  }
}

// Uses the group only when pid leads it. Otherwise a negative id would name a different group or
// none, so the signal goes to the single process, as it also does when the group signal fails.
Error SendExitSignal(pid_t pid) {
  if (pid <= 0) return Error::New("invalid process id " + std::to_string(pid));
  if (getpgid(pid) == pid && kill(-pid, SIGINT) == 0) return {};
  if (kill(pid, SIGINT) != 0) return ErrnoError(errno);
  return {};
}

// Signal 0 only tests for existence, and EPERM still means that the process exists. It also
// succeeds for a zombie, so the state letter in /proc decides; without that, a child not yet
// reaped would look alive until the timeout.
Result<bool> IsProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) {
    if (errno == ESRCH) return false;
    if (errno != EPERM) return ErrnoError(errno);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no stat line to read, the answer of kill stands.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may contain ')' itself, so the last one counts: in
  // "42 (a) b) Z 1" the state is Z.
  auto close_paren = line.rfind(')');
  if (close_paren != std::string::npos && close_paren + 2 < line.size()) {
    char state = line[close_paren + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

// Polls with pauses of 10, 20, 40 ms and so on, capped at one second. At the deadline SIGKILL goes
// to this process alone, not to its group, and the call returns without waiting for its effect.
// With zero or negative seconds the loop is skipped and the kill comes at once.
Error WaitForProcessExitWithTimeout(pid_t pid, int64_t seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  auto backoff = std::chrono::milliseconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto alive = IsProcessAlive(pid);
    if (!alive) return Errorf("failed to check status of process %d: %w", pid, alive.error());
    if (!*alive) return {};
    runtime::SleepFor(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  // ESRCH means the process ended by itself after the last poll, which is success.
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH)
    return Errorf("timed out after %d seconds waiting for process %d, and failed to kill it: %w",
                  seconds, pid, ErrnoError(errno));
  return {};
}

// Stdout and stderr share one pipe, which is read to its end before the child is reaped. The other
// order would hang once the output filled the pipe, with the child blocked in a write. Of the
// options only Convert, Env and WorkingDirectory have an effect here.
FlagResult App::Exec(const std::string& program, const std::vector<std::string>& args,
                     const ExecOptions& options) {
  auto pipe = NonBlockingPipe();
  if (!pipe) return FlagResult::Fail(pipe.error());
  auto [rd, wr] = *pipe;
  auto pid = Spawn(ResolveProgram(program), args, options, wr);
  // Must close before reading: while this process holds a write end, the stream has no end.
  close(wr);
  if (!pid) {
    close(rd);
    return FlagResult::Fail(pid.error());
  }
  std::string out;
  {
    PipeReader reader(rd);
    char buf[65536];
    for (;;) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
  }
  int status = WaitChild(*pid);
  // Decoded as a whole, since a read may stop in the middle of a character.
  std::string text = TrimSpace(options.Convert ? DecodeGB18030(out) : out);
  std::string err = ExitStatusText(status);
  if (err.empty()) return FlagResult::Ok(text);
  // A failed program's own output is the message; the exit status is used only when it printed
  // nothing.
  return FlagResult::Fail(text.empty() ? err : text);
}

namespace {

// The output of one background child: what its tasks share.
struct BackgroundChild {
  std::shared_ptr<App::EmitGate> app;  // the program may outlive the object that started it
  pid_t pid = 0;
  std::string out_event;
  std::string end_event;
  std::string pid_file;  // "" when none was written
  std::string keyword;
  bool convert = false;
  // Fired after the child is reaped; TailLogFile then does its last poll.
  Signal exited;
  // Fired once no more output events will come. The wait task holds the end event until then.
  Signal output_done;
  // The pipe of the output, when it is forwarded. Once the child has ended, what the pipe
  // holds is still read, then the forwarder stops: a descendant that keeps the pipe open does
  // not hold back the end event.
  std::shared_ptr<PipeReader> pipe;
};

// The longest unfinished line that is held, 1 MiB.
constexpr size_t kMaxLine = 1 << 20;

// Splits the pipe into lines, one event each. "ab\ncd" sends "ab" and keeps "cd" until its newline
// or the end of the stream. The line with the keyword is still sent and later ones are dropped,
// while reading goes on.
void ForwardPipe(std::shared_ptr<BackgroundChild> c) {
  PipeReader& reader = *c->pipe;
  bool forwarding = true;
  bool done = false;
  std::string pending;
  std::vector<char> buf(64 * 1024);
  // Reached early by an overlong line and again at the end, so the flag keeps the signal to a
  // single firing.
  auto finish = [&] {
    if (!done) c->output_done.Fire();
    done = true;
  };
  auto line_out = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Converting line by line cannot split a character, because a newline byte is never part of a
    // longer GB18030 sequence.
    if (c->convert) line = DecodeGB18030(line);
    if (forwarding) c->app->Emit(c->out_event, Json::array({line}));
    if (!c->keyword.empty() && line.find(c->keyword) != std::string::npos) forwarding = false;
  };
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (done) continue;  // drained so that the child never blocks on a full pipe
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      line_out(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Measured after the complete lines are removed, so a large read of short lines does not count
    // against the limit.
    if (pending.size() > kMaxLine) {
      pending.clear();
      finish();
    }
  }
  if (!done && !pending.empty()) line_out(pending);
  finish();
}

// Returns what was added since offset and moves offset by the bytes really read; a short read is
// continued by the next call. A missing file counts as empty.
Result<std::string> ReadFileFrom(const std::string& path, int64_t& offset) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return PathError("open", path, errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error e = PathError("stat", path, errno);
    close(fd);
    return e;
  }
  // A file that shrank is followed from its new end: with offset 500 and 120 bytes left, nothing
  // is returned now and text after byte 120 comes next time.
  if (st.st_size < offset) offset = st.st_size;
  std::string out(static_cast<size_t>(st.st_size - offset), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  offset += static_cast<int64_t>(got);
  return out;
}

// The child writes straight to the log file and this task follows it by polling, so stopping at
// the keyword ends the events but not the log. Unlike the pipe forwarder, it sends no event for
// empty lines.
void TailLogFile(std::shared_ptr<BackgroundChild> c, std::string path) {
  int64_t offset = 0;
  std::string pending;
  // True when the line holds the stop keyword.
  auto handle = [&](std::string line) {
    if (c->convert) line = DecodeGB18030(line);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return false;
    c->app->Emit(c->out_event, Json::array({line}));
    return !c->keyword.empty() && line.find(c->keyword) != std::string::npos;
  };
  // One poll; true when the keyword stopped the forwarder.
  auto poll = [&]() {
    auto data = runtime::RunBlocking([&] { return ReadFileFrom(path, offset); });
    if (!data) {
      std::fprintf(stderr, "%s\n",
                   Format("Failed to read log file %s: %v", path, data.error()).c_str());
      // A failed read does not stop the forwarder; the next poll tries from the same offset.
      return false;
    }
    if (data->empty()) return false;
    pending += *data;
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (handle(pending.substr(start, nl - start))) {
        pending.clear();
        return true;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    return false;
  };
  for (;;) {
    // The exit is checked before polling, so the last poll surely starts after the child's final
    // write. Polling first could miss what was written between the poll and the exit.
    if (c->exited.Fired()) {
      // The last line may lack a newline; it is sent unless the keyword has already stopped the
      // output.
      if (!poll() && !pending.empty()) handle(pending);
      break;
    }
    if (poll()) break;
    c->exited.WaitFor(std::chrono::milliseconds(100));
  }
  c->output_done.Fire();
}

}  // namespace

// Returns the pid as soon as the child is started and leaves the rest to tasks. A log file takes
// precedence over the pipe and is followed only when out_event is set. With neither, the output
// goes to /dev/null.
FlagResult App::ExecBackground(const std::string& program, const std::vector<std::string>& args,
                               const std::string& out_event, const std::string& end_event,
                               const ExecOptions& options) {
  std::string prog = ResolveProgram(program);
  std::string pid_file = options.PidFile.empty() ? "" : ResolvePath(options.PidFile);
  int out_fd = -1, rd = -1;
  std::string log_file;
  if (!options.LogFile.empty()) {
    log_file = ResolvePath(options.LogFile);
    if (Error e = MakeDirAll(ParentOf(log_file), 0777)) return FlagResult::Fail(e);
    // Truncated before the child starts, so the tail can begin at offset 0 without sending an
    // earlier run's lines.
    out_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) return FlagResult::Fail(PathError("open", log_file, errno));
  } else if (!out_event.empty()) {
    auto pipe = NonBlockingPipe();
    if (!pipe) return FlagResult::Fail(pipe.error());
    rd = pipe->first;
    out_fd = pipe->second;
  }
  auto pid = Spawn(prog, args, options, out_fd);
  // The child has its own copy. Keeping this one would hold the pipe open after the child's end.
  if (out_fd >= 0) close(out_fd);
  if (!pid) {
    if (rd >= 0) close(rd);
    return FlagResult::Fail(pid.error());
  }
  if (!pid_file.empty()) {
    // 0644: a PID file that others may write could name a process the page then stops.
    int fd = open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Error e =
        fd < 0 ? PathError("open", pid_file, errno) : WriteAll(fd, std::to_string(*pid), pid_file);
    if (fd >= 0) close(fd);
    if (e) {
      if (rd >= 0) close(rd);
      // The caller gets an error instead of a pid, so the child must not stay behind. It gets
      // SIGINT, up to ten seconds, then SIGKILL, and is reaped here because no wait task exists
      // yet.
      SendExitSignal(*pid);
      WaitForProcessExitWithTimeout(*pid, 10);
      WaitChild(*pid);
      return FlagResult::Fail(e);
    }
  }
  // The tasks capture this record and not the App, which may be gone before the child ends.
  auto child = std::make_shared<BackgroundChild>();
  child->app = emit_gate_;
  child->pid = *pid;
  child->out_event = out_event;
  child->end_event = end_event;
  child->pid_file = pid_file;
  child->keyword = options.StopOutputKeyword;
  child->convert = options.Convert;
  if (!log_file.empty() && !out_event.empty()) {
    StartTask("exec-log-tail", [child, log_file] { TailLogFile(child, log_file); });
  } else if (rd >= 0) {
    child->pipe = std::make_shared<PipeReader>(rd);
    // `pipe` is set before the tasks start and never changed after: the wait task reads it
    // while the forwarder runs (a reset here raced that read and freed the reader under it).
    // The descriptor closes with the record, when both tasks are done.
    StartTask("exec-output", [child] { ForwardPipe(child); });
  } else {
    // No forwarder will fire this, and the wait task would otherwise never get to its end event.
    child->output_done.Fire();
  }
  StartTask("exec-wait", [child] {
    // The order matters: reap, announce the exit, let the forwarder finish, remove the PID file,
    // then send the end event. A page that reacts to the event therefore gets it after the last
    // output and after the file's removal.
    int status = WaitChild(child->pid);
    child->exited.Fire();
    // Wakes a reader that is waiting on a pipe with nothing in it.
    if (auto pipe = child->pipe) pipe->fd()->SetDeadline(net::NetFD::kRead, Now());
    child->output_done.Wait();
    if (!child->pid_file.empty()) ::unlink(child->pid_file.c_str());
    if (child->end_event.empty()) return;
    std::string err = ExitStatusText(status);
    // Success sends no argument; a failure sends one text, such as "exit status 1".
    child->app->Emit(child->end_event, err.empty() ? Json::array() : Json::array({err}));
  });
  return FlagResult::Ok(std::to_string(*pid));
}

FlagResult App::KillProcess(int64_t pid, int64_t seconds) {
  // Zero and negative ids name process groups (or every process) to kill(2).
  if (pid <= 0 || pid > INT32_MAX)
    return FlagResult::Fail("invalid process id " + std::to_string(pid));
  pid_t p = static_cast<pid_t>(pid);
  // An unknown pid is an error at this point. Left to the wait below, it would count as a process
  // that has ended, and thus as success.
  if (kill(p, 0) != 0 && errno == ESRCH) return FlagResult::Fail(ErrnoError(ESRCH));
  // A failed signal is only logged, because the wait below still ends in SIGKILL if the process
  // stays.
  if (Error e = SendExitSignal(p))
    std::fprintf(stderr, "SendExitSignal Err: %s\n", e.Text().c_str());
  if (Error e = WaitForProcessExitWithTimeout(p, seconds)) return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

namespace {

std::string LastPathElement(const std::string& p) {
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Tries comm, then the exe link, then the first argument, and returns the first name that is not
// empty. Failures are collected and reported together only when all three give nothing. The kernel
// cuts comm to 15 characters, so a long program name comes back shortened.
FlagResult App::ProcessInfo(int32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (pid <= 0 || stat(dir.c_str(), &st) != 0) return FlagResult::Fail("process does not exist");
  std::vector<std::string> failures;
  {
    std::ifstream f(dir + "/comm");
    std::string name;
    if (!f)
      failures.push_back("name: " + PathError("open", dir + "/comm", errno).Text());
    else if (std::getline(f, name) && !name.empty())
      return FlagResult::Ok(name);
  }
  {
    char buf[PATH_MAX];
    ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n < 0)
      failures.push_back("exe: " + PathError("readlink", dir + "/exe", errno).Text());
    else if (n > 0)
      return FlagResult::Ok(LastPathElement(std::string(buf, static_cast<size_t>(n))));
  }
  {
    // The arguments are separated by zero bytes, so reading up to the first one gives the program
    // as it was called.
    std::ifstream f(dir + "/cmdline", std::ios::binary);
    std::string first;
    if (!f)
      failures.push_back("cmdline: " + PathError("open", dir + "/cmdline", errno).Text());
    else if (std::getline(f, first, '\0') && !first.empty())
      return FlagResult::Ok(LastPathElement(first));
  }
  if (failures.empty()) return FlagResult::Fail("failed to resolve process info");
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return FlagResult::Fail(text);
}

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give
// "10485760".
FlagResult App::ProcessMemory(int32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  std::ifstream f(path);
  uint64_t size = 0, resident = 0;
  if (pid <= 0 || !(f >> size >> resident)) return FlagResult::Fail("process does not exist");
  return FlagResult::Ok(std::to_string(resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))));
}

}  // namespace torvane::app::bridge

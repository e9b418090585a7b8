/*
 * Turns the desktop's proxy settings on and off and reads them back by running the settings
 * program once for each key. Public calls go through Get and Set, which share Run to start the
 * program and collect its output, and Failure to turn a bad exit into an Error. Values cross that
 * boundary as GVariant text, written and parsed by the detail functions. Because each key is its
 * own process, a change is a sequence of separate writes and their order matters. The user's
 * ignored hosts are kept in memory between enabling and disabling.
 */
#include "platform/api/sysproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/net/addr.h"

extern char** environ;

namespace torvane::platform {

const Error ErrNoSystemProxySettings = Error::Sentinel(
    "system proxy settings are unavailable: the GSettings schema org.gnome.system.proxy or the "
    "gsettings program is missing");

namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";
// A settings write that takes longer than this is stuck (a dead session bus, say).
constexpr auto kProgramTimeout = std::chrono::seconds(10);

// Where both locks are needed, g_saved_mu is taken first and this one inside it, through Run.
// Taking them the other way round could deadlock.
std::mutex g_program_mu;
std::string g_program = "gsettings";

// The user's ignored hosts as the settings held them before the first EnableSystemProxy of this
// process replaced them (the settings' own text), given back by DisableSystemProxy.
std::mutex g_saved_mu;
// Empty means nothing is waiting to be given back; an empty list is still a value here, such as
// the text "[]".
std::optional<std::string> g_saved_ignore_hosts;

std::string Program() {
  std::lock_guard lk(g_program_mu);
  return g_program;
}

struct Outcome {
  // The raw status from waitpid, so it has to go through WIFEXITED and WEXITSTATUS before it means
  // an exit code.
  int status = 0;
  std::string output;  // standard output and standard error together
};

// Runs the settings program with args, its standard input empty, and collects what it prints.
Result<Outcome> Run(const std::vector<std::string>& args) {
  // A private copy, so the lock is not held while the program runs and a concurrent
  // SetSettingsProgram affects later runs only.
  std::string program = Program();
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, which must not change or go away before the
  // spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copies made below do not
  // inherit that flag and stay open as its descriptors 1 and 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling for these three whatever this process has set up.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // A bare name is looked up in PATH, while a name with a slash is used as the path it is.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never report end of file after the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // The spawn call returns its error code instead of setting errno; ENOENT here means that the
    // program was not found.
    if (rc == ENOENT) return ErrNoSystemProxySettings;
    return Error::New("start " + program + ": " + ErrnoError(rc).Text());
  }
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // Recomputed on each pass, so the limit covers the whole run and a program that keeps printing
    // cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero from poll means that the time ran out; a negative result is a poll error and is not
      // reported as a timeout.
      timed_out = n == 0;
      break;
    }
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Past the limit the output is still read but dropped, since a full pipe would block the
    // child. The size is checked before appending, so the text can end up to one buffer longer
    // than 65536.
    if (out.output.size() < 65536) out.output.append(buf, static_cast<size_t>(r));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  // Reaps the child, also after a kill, so that no zombie stays behind; a signal that interrupts
  // the wait only repeats it.
  while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error::New(program + " did not finish within 10 s");
  return out;
}

std::string TrimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The program's failure as an error; a missing schema becomes ErrNoSystemProxySettings.
Error Failure(const Outcome& o) {
  // The cause is recognised by the printed message, which is why Run collects standard error
  // together with standard output.
  if (o.output.find("No such schema") != std::string::npos ||
      o.output.find("No schemas installed") != std::string::npos)
    return ErrNoSystemProxySettings;
  std::string text = TrimLine(o.output);
  if (text.empty()) text = "exit status " + std::to_string(WEXITSTATUS(o.status));
  return Error::New(Program() + ": " + text);
}

// Returns the value as the program prints it, still in GVariant form: a text keeps its quotes, as
// in 'manual', and a number is bare digits.
Result<std::string> Get(std::string_view schema, std::string_view key) {
  auto o = Run({"get", std::string(schema), std::string(key)});
  if (!o) return o.error();
  if (!WIFEXITED(o->status) || WEXITSTATUS(o->status) != 0) return Failure(*o);
  return TrimLine(o->output);
}

// The value must already be GVariant text. It travels as one argument with no shell between, so
// only GVariant quoting applies to it.
Error Set(std::string_view schema, std::string_view key, std::string value) {
  auto o = Run({"set", std::string(schema), std::string(key), std::move(value)});
  if (!o) return o.error();
  if (!WIFEXITED(o->status) || WEXITSTATUS(o->status) != 0) return Failure(*o);
  return Error();
}

// Checks the schema once before writing, so that a missing schema changes nothing.
Error CheckSchema() {
  // The value itself is not used; being able to read it is the test.
  auto mode = Get(kSchema, "mode");
  return mode ? Error() : mode.error();
}

struct Server {
  std::string host;
  uint16_t port = 0;
};

// Accepts only HOST:PORT with both parts present and a port from 1 to 65535.
Result<Server> ParseServer(std::string_view server) {
  auto bad = [&] { return Error::New("invalid proxy address \"" + std::string(server) + "\""); };
  auto hp = net::SplitHostPort(server);
  if (!hp || hp->first.empty() || hp->second.empty()) return bad();
  // Refuses spaces, control characters, and the marks of a URL path or user name, so the host is a
  // bare name or address.
  for (unsigned char c : hp->first)
    if (c < 0x21 || c == 0x7f || c == '/' || c == '@') return bad();
  uint32_t port = 0;
  for (char c : hp->second) {
    // Testing the port before multiplying keeps it at 655359 or less, far from overflow. For
    // 655360 the first five digits give 65536, and the sixth is refused.
    if (c < '0' || c > '9' || port > 65535) return bad();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return bad();
  return Server{hp->first, static_cast<uint16_t>(port)};
}

}  // namespace

namespace detail {

std::string GVariantString(std::string_view s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// Takes either quote character, but the text must begin and end with the same one.
Result<std::string> ParseGVariantString(std::string_view text) {
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
      text.back() != text.front())
    return Error::New("not a GSettings text: " + std::string(text));
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps to the escaped character. If that is the final quote, the literal was never closed, as
    // in 'a\' where the last quote belongs to the escape.
    if (++i + 1 >= text.size()) return Error::New("not a GSettings text: " + std::string(text));
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += text[i]; break;
    }
  }
  return out;
}

// Builds a GVariant array from a comma-separated list, trimming spaces and skipping empty items: "
// , a ,,b " gives ['a', 'b'], and an empty list gives [].
std::string GVariantStringList(std::string_view comma_list) {
  std::string out = "[";
  bool first = true;
  size_t start = 0;
  while (start <= comma_list.size()) {
    size_t end = comma_list.find(',', start);
    if (end == std::string_view::npos) end = comma_list.size();
    std::string_view item = comma_list.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      if (!first) out += ", ";
      out += GVariantString(item);
      first = false;
    }
    // After the last item end equals the size, so start moves one past it and the loop stops.
    start = end + 1;
  }
  return out + "]";
}

}  // namespace detail

void SetSettingsProgram(std::string program) {
  std::lock_guard lk(g_program_mu);
  g_program = std::move(program);
}

// The address and the schema are checked before the first write. A later failure returns at once
// and leaves the keys already written as they are, with the mode not yet changed by this call.
Error EnableSystemProxy(std::string_view server, std::string_view bypass) {
  auto parsed = ParseServer(server);
  if (!parsed) return parsed.error();
  if (Error e = CheckSchema()) return e;
  const std::string host = detail::GVariantString(parsed->host);
  const std::string port = std::to_string(parsed->port);
  for (std::string_view kind : {"http", "https", "socks"}) {
    std::string schema = std::string(kSchema) + "." + std::string(kind);
    if (Error e = Set(schema, "host", host)) return e;
    if (Error e = Set(schema, "port", port)) return e;
  }
  {
    std::lock_guard lk(g_saved_mu);
    // Only the first call saves; a repeated enable would otherwise read back our own list and lose
    // the user's.
    if (!g_saved_ignore_hosts) {
      auto current = Get(kSchema, "ignore-hosts");
      if (!current) return current.error();
      g_saved_ignore_hosts = *current;
    }
  }
  if (Error e = Set(kSchema, "ignore-hosts", detail::GVariantStringList(bypass))) return e;
  // The mode last: readers that watch it see the servers already in place.
  return Set(kSchema, "mode", "'manual'");
}

Error DisableSystemProxy() {
  if (Error e = CheckSchema()) return e;
  // The mode goes first, so the proxy is already off when the ignored hosts change back.
  if (Error e = Set(kSchema, "mode", "'none'")) return e;
  std::lock_guard lk(g_saved_mu);
  if (!g_saved_ignore_hosts) return Error();
  // The saved text goes back exactly as it was read, without parsing. If this write fails the copy
  // is kept, so another call can try again.
  if (Error e = Set(kSchema, "ignore-hosts", *g_saved_ignore_hosts)) return e;
  g_saved_ignore_hosts.reset();
  return Error();
}

Result<SystemProxyState> ReadSystemProxy() {
  auto mode = Get(kSchema, "mode");
  if (!mode) return mode.error();
  auto mode_text = detail::ParseGVariantString(*mode);
  if (!mode_text) return mode_text.error();
  SystemProxyState state;
  state.enabled = *mode_text == "manual";
  const std::string http = std::string(kSchema) + ".http";
  auto host = Get(http, "host");
  if (!host) return host.error();
  auto host_text = detail::ParseGVariantString(*host);
  if (!host_text) return host_text.error();
  auto port = Get(http, "port");
  if (!port) return port.error();
  // The address is filled in whenever a host is set, even if the mode is not manual. The port
  // needs no parsing because it is printed as bare digits.
  if (!host_text->empty()) state.http = net::JoinHostPort(*host_text, *port);
  return state;
}

}  // namespace torvane::platform

// POST /restart: answer, shut the core down and start the program again with its own command
// line. On Linux the program replaces itself (execve of /proc/self/exe): same process, same
// standard handles, and every socket closes on the way because all of them are close-on-exec.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/common.h"
#include "core/hub/route/configs.h"
#include "core/hub/route/program.h"
#include "core/hub/route/routes.h"
#include "core/log/log.h"

extern char** environ;

namespace torvane::hub::route {

namespace {

std::vector<std::string> ReadCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error ExecSelf(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(path.c_str(), args.data(), environ);
  return ErrnoError(errno);
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError(errno);
  return std::string(buf, static_cast<size_t>(n));
}

// The whole reply goes out and the connection closes before the restart task starts, so the
// client has its answer even though the process is replaced right after.
Error SendFinalReply(httpserver::ResponseWriter& w) {
  std::string body = DumpJson(Json{{"status", "ok"}}) + "\n";
  auto taken = w.Hijack();
  if (!taken.ok()) return taken.error();
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  for (const auto& [key, values] : w.Header().All()) {
    if (key == "Content-Type" || key == "Content-Length" || key == "Connection") continue;
    for (const std::string& v : values) reply += key + ": " + v + "\r\n";
  }
  reply += Format("Content-Length: %d\r\nConnection: close\r\n\r\n", body.size());
  reply += body;
  Error err;
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  while (!out.empty()) {
    auto r = taken->conn->Write(out);
    if (r.err) {
      err = r.err;
      break;
    }
    out = out.subspan(r.n);
  }
  taken->conn->Close();
  return err;
}

void RestartExecutable(std::string path, std::vector<std::string> argv) {
  executor::Shutdown();
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  log::Infoln("restarting: %q %q", path, rest);
  RestartExec exec;
  {
    const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
    std::lock_guard lk(program->mu);
    exec = program->exec;
  }
  Error e = exec ? exec(path, argv) : ExecSelf("/proc/self/exe", argv);
  if (e) log::Fatalln("restarting: %s", e.Text());
}

void Restart(httpserver::Request&, httpserver::ResponseWriter& w) {
  auto path = ExecutablePath();
  if (!path.ok())
    return RenderError(w, httpserver::kStatusInternalServerError,
                       Format("getting path: %s", path.error().Text()));
  std::vector<std::string> argv = ProgramArguments();
  if (argv.empty()) argv.push_back(*path);
  // A client that went away before its answer does not stop the restart it asked for.
  if (Error e = SendFinalReply(w)) log::Warnln("restart reply not delivered: %s", e.Text());
  StartTask("restart", [path = *path, argv = std::move(argv)] { RestartExecutable(path, argv); });
}

}  // namespace

void SetProgramArguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
  std::lock_guard lk(program->mu);
  program->argv = std::move(args);
}

std::vector<std::string> ProgramArguments() {
  {
    const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
    std::lock_guard lk(program->mu);
    if (!program->argv.empty()) return program->argv;
  }
  return ReadCmdline();
}

Error ReplaceProgram(const std::vector<std::string>& argv) {
  return ExecSelf("/proc/self/exe", argv);
}

void SetRestartExec(RestartExec exec) {
  const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
  std::lock_guard lk(program->mu);
  program->exec = std::move(exec);
}

void RegisterRestartRoutes(httpserver::Router& api) { api.Post("/restart", Restart); }

}  // namespace torvane::hub::route

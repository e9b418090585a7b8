#pragma once
// For tests: a small origin server and a raw client over loopback sockets.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/ports.h"
#include "testing/server.h"

namespace torvane::testing {

// The tasks that run for good (the log stream's dispatcher among them) once logging started.
inline size_t TaskBaseline() {
  log::Debugln("test start");
  return GetTaskStats().running;
}
// Waits until no more tasks run than the baseline: every connection task has ended.
inline bool WaitTasksBack(size_t baseline, Duration limit = std::chrono::seconds(5)) {
  TimePoint end = Now() + limit;
  while (GetTaskStats().running > baseline) {
    if (Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Accepts connections and answers each request (up to the end of its header, plus a body of
// its Content-Length) with respond(request text); keeps the connection while respond's
// answer does not ask to close. Every request is recorded.
class OriginServer {
 public:
  using Respond = std::function<std::string(const std::string& request)>;
  explicit OriginServer(Respond respond)
      : respond_(std::move(respond)), server_([this](net::ConnPtr c) { Serve(std::move(c)); }) {}
  uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() const { return server_.Accepted(); }

 private:
  void Serve(net::ConnPtr c) {
    std::string pending;
    for (;;) {
      std::string head = ReadUntil(*c, "\r\n\r\n", pending);
      if (head.find("\r\n\r\n") == std::string::npos) break;
      std::string req = head;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t cl = lower.find("content-length:"); cl != std::string::npos) {
        size_t n = std::stoul(head.substr(cl + 15));
        while (pending.size() < n) {
          uint8_t buf[4096];
          auto r = c->Read(buf);
          pending.append(reinterpret_cast<char*>(buf), r.n);
          if (r.err) break;
        }
        req += pending.substr(0, n);
        pending.erase(0, std::min(n, pending.size()));
      } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        req += ReadUntil(*c, "0\r\n\r\n", pending);
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      std::string answer = respond_(req);
      if (c->Write(Bytes(answer)).err) break;
      if (answer.find("Connection: close") != std::string::npos) break;
    }
    c->Close();
  }

  Respond respond_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  Server server_;  // last: its threads stop before the members they use go
};

}  // namespace torvane::testing

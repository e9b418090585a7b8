#pragma once
// Test fixtures of the adapter tests: small loopback servers (TCP accept loop, HTTP answers,
// TCP and UDP echo) and a runner for real peer programs started from a configuration file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"

extern char** environ;

namespace torvane::adapter::testing {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

inline bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Reads until the text holds `until` or the stream ends.
inline std::string ReadUntil(net::Conn& c, std::string_view until) {
  std::string out;
  uint8_t buf[2048];
  while (out.find(until) == std::string::npos) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

// An accept loop on a thread and one thread per connection; the destructor closes the listener
// and joins them all (each handler must end once its connection ends).
class Server {
 public:
  explicit Server(std::function<void(net::ConnPtr)> serve, std::string address = "127.0.0.1:0")
      : serve_(std::move(serve)) {
    auto ln = net::Listen("tcp", address);
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    ln_ = *ln;
    loop_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        accepted_.fetch_add(1);
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, c = *c] { serve_(c); });
      }
    });
  }
  ~Server() {
    ln_->Close();
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }
  std::string Address() const { return ln_->Address().String(); }
  int Accepted() const { return accepted_.load(); }

 private:
  std::function<void(net::ConnPtr)> serve_;
  net::ListenerPtr ln_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// Echoes every byte back until the peer ends.
inline void ServeEcho(net::ConnPtr c) {
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    if (r.n > 0 && c->Write(std::span(buf, r.n)).err) break;
    if (r.err) break;
  }
  c->Close();
}

// Answers each request head with `status_line` (e.g. "200 OK") and no body, keeping the
// connection for further requests unless `close_after` answers were sent.
inline std::function<void(net::ConnPtr)> ServeStatus(std::string status_line, int close_after = 0) {
  return [status_line, close_after](net::ConnPtr c) {
    int answered = 0;
    std::string pending;
    uint8_t buf[2048];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto r = c->Read(buf);
        pending.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) {
          c->Close();
          return;
        }
      }
      pending.erase(0, end + 4);
      std::string resp = "HTTP/1.1 " + status_line + "\r\nContent-Length: 0\r\n\r\n";
      if (c->Write(Bytes(resp)).err) break;
      if (close_after > 0 && ++answered >= close_after) break;
    }
    c->Close();
  };
}

// A UDP socket that sends every datagram back to its sender, on a thread of its own.
class UDPEcho {
 public:
  UDPEcho() {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.ok()) << pc.error().Text();
    pc_ = *pc;
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        net::Addr from;
        auto r = pc_->ReadFrom(buf, from);
        if (r.err) return;
        pc_->WriteTo(std::span(buf, r.n), from);
      }
    });
  }
  ~UDPEcho() {
    pc_->Close();
    thread_.join();
  }
  net::AddrPort Address() const { return pc_->LocalAddr().AddrPort(); }

 private:
  net::PacketConnPtr pc_;
  std::thread thread_;
};

// A free loopback TCP port (bound, noted and released).
inline uint16_t FreePort() {
  auto probe = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(probe.ok());
  uint16_t port = (*probe)->Address().AddrPort().Port();
  (*probe)->Close();
  return port;
}

// A peer program in a scratch folder of its own: Start writes the configuration file, runs the
// program and waits until it accepts on the port; the destructor stops it and removes the folder.
class PeerProcess {
 public:
  explicit PeerProcess(std::string tag) {
    dir_ = "/tmp/torvane-" + tag + "-" + std::to_string(getpid());
    std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_ + " && chmod 755 " + dir_).c_str());
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  const std::string& Dir() const { return dir_; }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // True once the program listens on port.
  bool Start(std::vector<std::string> argv, uint16_t port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    for (int i = 0; i < 400; ++i) {
      auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
      if (c.ok()) {
        (*c)->Close();
        return true;
      }
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace torvane::adapter::testing

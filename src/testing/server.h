#pragma once
// An in-process TCP server on a loopback port the OS picked: an accept loop on a thread and one
// thread per connection. The destructor closes the listener and every accepted connection and
// joins the threads, so each handler must end once its connection ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::testing {

class Server {
 public:
  using Serve = std::function<void(net::ConnPtr)>;
  explicit Server(Serve serve, const std::string& address = "127.0.0.1:0");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  std::string Address() const;
  int Accepted() const { return accepted_.load(); }

 private:
  Serve serve_;
  net::ListenerPtr ln_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// Echoes every byte back until the peer ends.
void ServeEcho(net::ConnPtr c);

}  // namespace torvane::testing

#pragma once
// For tests of the TLS engine: an accept loop on a loopback port that runs the engine's server
// on each connection, echoes what the first read brings and closes (so that a client program
// waiting for the end of the stream exits). The last handshake's state or error is kept.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/component/tls/conn.h"

namespace torvane::testing {

class TlsEchoServer {
 public:
  explicit TlsEchoServer(tls::ServerConfig config, size_t read_size = 16384)
      : config_(std::make_shared<tls::ServerConfig>(std::move(config))) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    loop_ = std::thread([this, read_size] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        workers_.emplace_back([this, read_size, raw = *c] {
          raw->SetDeadline(After(std::chrono::seconds(20)));
          auto t = tls::Server(Background(), raw, config_);
          if (!t.ok()) {
            std::lock_guard lk(mu_);
            last_error_ = t.error().Text();
            raw->Close();
            return;
          }
          {
            std::lock_guard lk(mu_);
            last_state_ = (*t)->State();
          }
          std::vector<uint8_t> buf(read_size);
          auto r = (*t)->Read(buf);
          if (r.n > 0) (*t)->Write(std::span(buf.data(), r.n));
          (*t)->Close();
        });
      }
    });
  }
  ~TlsEchoServer() {
    ln_->Close();
    loop_.join();
    for (auto& w : workers_) w.join();
  }
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;

  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }
  std::string LastError() {
    std::lock_guard lk(mu_);
    return last_error_;
  }
  tls::ConnectionState LastState() {
    std::lock_guard lk(mu_);
    return last_state_;
  }

 private:
  std::shared_ptr<const tls::ServerConfig> config_;
  net::ListenerPtr ln_;
  std::thread loop_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::string last_error_;
  tls::ConnectionState last_state_;
};

}  // namespace torvane::testing

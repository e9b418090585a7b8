#pragma once
// A loopback XHTTP server and client for the tests: our ServerHandler behind HTTP/2 in the clear
// (by its preface) and HTTP/1.1 on one port, the server ends of the streams handed out in the
// order they arrive, and clients of any mode over either HTTP version. The server keeps the head
// of every request it was sent, and the raw bytes of its HTTP/1.1 connections.
#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/http/server/server.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/signal.h"
#include "core/transport/xhttp/client.h"
#include "core/transport/xhttp/server.h"
#include "testing/server.h"

namespace torvane::transport::xhttp::testing {

// A server end handed out to a test; the task that serves it waits for its Close.
class HeldConn final : public net::PassThroughWrapper {
 public:
  explicit HeldConn(net::ConnPtr inner) : PassThroughWrapper(std::move(inner)) {}
  Error Close() override {
    Error e = PassThroughWrapper::Close();
    closed->Fire();
    return e;
  }
  std::shared_ptr<Signal> closed = std::make_shared<Signal>();
};

// A request as the server received it: header names in lower case, each with its values.
struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::vector<std::string>> fields;
};

// Keeps the bytes read through it.
class RecordingConn final : public net::PassThroughWrapper {
 public:
  RecordingConn(net::ConnPtr inner, std::function<void(std::string_view)> sink)
      : PassThroughWrapper(std::move(inner)), sink_(std::move(sink)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    net::IoResult r = PassThroughWrapper::Read(p);
    if (r.n > 0) sink_({reinterpret_cast<const char*>(p.data()), r.n});
    return r;
  }
  bool ReaderReplaceable() const override { return false; }

 private:
  std::function<void(std::string_view)> sink_;
};

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Harness {
 public:
  // handler: what serves each stream; none hands the streams out through Next().
  explicit Harness(Config cfg, ConnHandler handler = nullptr)
      : cfg_(std::move(cfg)),
        handler_(std::move(handler)),
        server_([this](net::ConnPtr c) { ServeConn(std::move(c)); }) {
    ConnHandler h = handler_;
    if (!h) {
      h = [this](net::ConnPtr s) {
        auto held = std::make_shared<HeldConn>(std::move(s));
        Hand(held);
        held->closed->Wait();
      };
    }
    auto made = ServerHandler::New(cfg_, h);
    if (made.ok()) xhttp_ = *made;
    h1_ = std::make_unique<httpserver::Server>(
        [this](httpserver::Request& r, httpserver::ResponseWriter& w) {
          SeenRequest seen{r.method, r.target, {}};
          for (const auto& [k, values] : r.header.All())
            for (const auto& v : values) seen.fields[Lower(k)].push_back(v);
          seen.fields["host"] = {r.host};
          Record(std::move(seen));
          xhttp_->ServeHTTP1(r, w);
        });
  }
  ~Harness() {
    // Streams still held end here, so that the serving tasks finish.
    std::lock_guard lk(mu_);
    for (auto& c : handed_) c->Close();
  }

  uint16_t Port() const { return server_.Port(); }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string RawHTTP1() {
    std::lock_guard lk(mu_);
    return raw_h1_;
  }
  ServerHandler& Handler() { return *xhttp_; }

  // The next server end, in arrival order.
  std::future<net::ConnPtr> Next() {
    std::lock_guard lk(mu_);
    if (ready_.empty()) {
      waiting_.emplace_back();
      return waiting_.back().get_future();
    }
    std::promise<net::ConnPtr> p;
    p.set_value(ready_.front());
    ready_.erase(ready_.begin());
    return p.get_future();
  }

  // A client of cfg (its Host and Path taken from the server's unless set) over HTTP/2 in the
  // clear or HTTP/1.1.
  ClientPtr NewClient(Config cfg, bool h2) const {
    if (cfg.Path.empty()) cfg.Path = cfg_.Path;
    const std::string addr = "127.0.0.1:" + std::to_string(Port());
    if (cfg.Host.empty()) cfg.Host = addr;
    DialRawFunc dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
    std::vector<std::string> alpn;
    if (!h2) alpn = {"http/1.1"};
    TransportMaker maker = [dial, alpn] { return NewTransport(dial, nullptr, alpn, Duration{}); };
    auto c = Client::New(cfg, maker, nullptr, false);
    return c.ok() ? *c : nullptr;
  }

 private:
  void Hand(const std::shared_ptr<HeldConn>& c) {
    std::lock_guard lk(mu_);
    handed_.push_back(c);
    if (!waiting_.empty()) {
      waiting_.front().set_value(c);
      waiting_.erase(waiting_.begin());
      return;
    }
    ready_.push_back(c);
  }

  void Record(SeenRequest r) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(r));
  }

  void ServeConn(net::ConnPtr c) {
    // HTTP/2 is told by its preface.
    std::string head;
    const std::string_view preface = http2::kClientPreface;
    while (head.size() < preface.size() && preface.substr(0, head.size()) == head) {
      uint8_t b[64];
      auto r = c->Read(std::span(b, preface.size() - head.size()));
      head.append(reinterpret_cast<const char*>(b), r.n);
      if (r.err) break;
    }
    std::vector<uint8_t> bytes(head.begin(), head.end());
    if (head == preface) {
      auto x = xhttp_;
      http2::ServeConn(
          c,
          [this, x](http2::ServerStream& s) {
            const http2::RequestHead& head = s.Request();
            SeenRequest seen{head.method, head.path, {}};
            for (const auto& [k, v] : head.fields) seen.fields[k].push_back(v);
            seen.fields["host"] = {head.authority};
            Record(std::move(seen));
            x->ServeHTTP2(s);
          },
          {}, bytes);
      return;
    }
    {
      std::lock_guard lk(mu_);
      raw_h1_ += head;
    }
    auto recorded = std::make_shared<RecordingConn>(c, [this](std::string_view b) {
      std::lock_guard lk(mu_);
      raw_h1_ += b;
    });
    h1_->ServeConn(net::NewCachedConn(recorded, std::move(bytes)));
  }

  Config cfg_;
  ConnHandler handler_;
  ServerHandlerPtr xhttp_;
  std::unique_ptr<httpserver::Server> h1_;
  std::mutex mu_;
  std::vector<std::promise<net::ConnPtr>> waiting_;
  std::vector<net::ConnPtr> ready_;
  std::vector<std::shared_ptr<HeldConn>> handed_;
  std::vector<SeenRequest> seen_;
  std::string raw_h1_;
  torvane::testing::Server server_;  // last: its threads stop before the rest goes
};

}  // namespace torvane::transport::xhttp::testing

/*
 * Runs a test's handler on one thread per accepted connection, keeping each connection and thread
 * until the destructor closes and joins them.
 */
#include "testing/server.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/net/socket.h"

namespace torvane::testing {

Server::Server(Serve serve, const std::string& address) : serve_(std::move(serve)) {
  auto ln = net::Listen("tcp", address);
  if (!ln.ok()) {
    std::fprintf(stderr, "listen on %s: %s\n", address.c_str(), ln.error().Text().c_str());
    std::abort();
  }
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

Server::~Server() {
  ln_->Close();
  // Joined before mu_ is taken: the loop locks mu_ for each connection, and once it has ended the
  // lists below no longer grow.
  loop_.join();
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->Close();
  for (auto& t : threads_) t.join();
}

uint16_t Server::Port() const { return ln_->Address().AddrPort().Port(); }

std::string Server::Address() const { return ln_->Address().String(); }

void ServeEcho(net::ConnPtr c) {
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    // Bytes that come along with an error are echoed before the loop ends.
    if (r.n > 0 && c->Write(std::span(buf, r.n)).err) break;
    if (r.err) break;
  }
  c->Close();
}

}  // namespace torvane::testing

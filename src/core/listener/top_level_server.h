#pragma once
// A server started from one top-level configuration text ("ss-config", "vmess-config"): the
// running server is kept while the settings the text gives serialise to the same JSON, else it
// is closed and, when the new settings are enabled, a new one started in its place.
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/addr.h"
#include "core/log/log.h"

namespace torvane::listener {

template <typename Server>
class TopLevelServer {
 public:
  // start(settings) builds and starts the server; a failure is logged with error_format ("...
  // %s"), each address of a started server with listening_format.
  template <typename Settings, typename Start>
  void ReCreate(const std::string& text, const Settings& wanted, Start start,
                const char* error_format, const char* listening_format) {
    // The whole re-creation is one step; starting a server opens sockets but never waits on a
    // peer.
    std::lock_guard lk(mu_);
    if (server_) {
      if (server_->Config() == wanted.String()) return;
      server_->Close();
      server_.reset();
      text_.clear();
    }
    if (!wanted.Enable) return;
    auto l = start(wanted);
    if (!l.ok()) {
      log::Errorln(error_format, l.error());
      return;
    }
    server_ = *l;
    text_ = text;
    for (const net::Addr& a : server_->AddrList()) log::Infoln(listening_format, a.String());
  }

  // Closes the running server, if any.
  void Close() {
    std::lock_guard lk(mu_);
    if (server_) server_->Close();
    server_.reset();
    text_.clear();
  }

  // The running server; nullptr when none runs.
  std::shared_ptr<Server> Running() {
    std::lock_guard lk(mu_);
    return server_;
  }

  // The text the running server came from; empty when none runs.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Server> server_;
  std::string text_;
};

}  // namespace torvane::listener

// The plain UDP and TCP upstream client.
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/context.h"
#include "core/dns/client.h"
#include "core/log/log.h"

namespace torvane::dns {
namespace {

constexpr Duration kPlainTimeout = std::chrono::seconds(5);

// One exchange over conn, which is closed at its end or at the end of ctx, whichever comes
// first; an exchange cut short by ctx gives ctx's error.
Result<Message> ExchangeClosingOnEnd(const ContextPtr& ctx, const net::ConnPtr& conn,
                                     const Message& query, bool tcp, TimePoint deadline) {
  auto stop = AfterFunc(ctx, [conn] { conn->Close(); });
  auto reply = ExchangeConn(*conn, query, tcp, deadline);
  stop();
  conn->Close();
  if (!reply.ok() && ctx->Err()) return ctx->Err();
  return reply;
}

class PlainClient final : public Client {
 public:
  PlainClient(std::string host, std::string port, bool tcp, constant::DialerPtr dialer)
      : host_(std::move(host)), port_(std::move(port)), tcp_(tcp), dialer_(std::move(dialer)) {}

  std::string Address() const override {
    return Format("%s://%s", tcp_ ? "tcp" : "udp", net::JoinHostPort(host_, port_));
  }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    const std::string addr = net::JoinHostPort(host_, port_);
    auto conn = dialer_->DialContext(ctx, tcp_ ? "tcp" : "udp", addr);
    if (!conn.ok()) return conn.error();
    // The exchange runs in the calling task with its own deadline; the end of ctx closes the
    // connection, which ends a wait on it at once, and the call then gives ctx's error.
    const TimePoint deadline = Now() + kPlainTimeout;
    auto reply = ExchangeClosingOnEnd(ctx, *conn, query, tcp_, deadline);
    if (reply.ok() && reply->Truncated() && !tcp_) {
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_,
                   port_, query.QuestionText());
      auto second = dialer_->DialContext(ctx, "tcp", addr);
      if (!second.ok()) return ctx->Err() ? ctx->Err() : second.error();
      reply = ExchangeClosingOnEnd(ctx, *second, query, true, deadline);
    }
    return reply;
  }

 private:
  std::string host_;
  std::string port_;
  bool tcp_;
  constant::DialerPtr dialer_;
};

}  // namespace

ClientPtr NewPlainClient(std::string_view addr, std::string_view kind, constant::DialerPtr dialer) {
  std::string host(addr), port("53");
  if (auto hp = net::SplitHostPort(addr); hp.ok()) {
    host = hp->first;
    port = hp->second;
  }
  return std::make_shared<PlainClient>(host, port, kind.starts_with("tcp"), std::move(dialer));
}

}  // namespace torvane::dns

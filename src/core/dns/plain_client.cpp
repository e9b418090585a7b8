// The plain UDP and TCP upstream client.
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/dns/client.h"
#include "core/log/log.h"

namespace torvane::dns {
namespace {

constexpr Duration kPlainTimeout = std::chrono::seconds(5);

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
    auto q = std::make_shared<Message>(query.Copy());
    // The exchange runs on its own task with its own deadlines; closing the connection when
    // this call returns ends it early.
    auto r = ExchangeOnTask(
        ctx, "dns exchange",
        [first = *conn, q, addr, ctx, tcp = tcp_, dialer = dialer_, host = host_,
         port = port_]() -> Result<Message> {
          const TimePoint deadline = Now() + kPlainTimeout;
          auto reply = ExchangeConn(*first, *q, tcp, deadline);
          if (reply.ok() && reply->Truncated() && !tcp) {
            log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP",
                         host, port, q->QuestionText());
            auto second = dialer->DialContext(ctx, "tcp", addr);
            if (!second.ok()) return second.error();
            reply = ExchangeConn(**second, *q, true, deadline);
            (*second)->Close();
          }
          return reply;
        });
    (*conn)->Close();
    return r;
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

#include "core/listener/tun/handler.h"

#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/task.h"
#include "core/dns/service.h"
#include "core/log/log.h"

namespace torvane::listener::tun {

namespace {

constexpr Duration kDnsReadTimeout = std::chrono::seconds(10);
constexpr Duration kDnsRelayTimeout = std::chrono::seconds(5);
constexpr size_t kMaxDnsReply = 2048;

bridge::InboundContext Metadata(const tunstack::Flow& f) {
  return {"tun",
          {f.Source.Addr(), "", f.Source.Port()},
          {f.Destination.Addr(), "", f.Destination.Port()}};
}

// The queries of one hijacked UDP flow, each answered on a task of its own; the writer is
// cleared (under its lock) before the flow's connection closes, so no reply follows the end.
struct ReplyWriter {
  std::mutex mu;
  net::PacketConnPtr conn;
};

void RelayQuery(std::shared_ptr<ReplyWriter> w, std::vector<uint8_t> query, net::Addr from) {
  auto [ctx, cancel] = WithTimeout(Background(), kDnsRelayTimeout);
  auto reply = dns::RelayDnsPacket(ctx, query, kMaxDnsReply);
  cancel();
  if (!reply.ok()) return;  // not a DNS message: nothing is sent
  std::lock_guard lk(w->mu);
  if (w->conn) w->conn->WriteTo(*reply, from);
}

}  // namespace

Result<std::vector<net::AddrPort>> BuildHijackList(const std::vector<std::string>& entries,
                                                   const std::vector<net::Prefix>& inet4,
                                                   const std::vector<net::Prefix>& inet6,
                                                   std::vector<std::string>* dns_texts) {
  std::vector<net::AddrPort> out;
  for (const auto& entry : entries) {
    std::string s = entry;
    if (size_t at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
    if (size_t any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
    auto ap = net::AddrPort::Parse(s);
    if (!ap.ok())
      return Error::Wrap("parse dns-hijack url error: " + ap.error().Text(), ap.error());
    out.push_back(*ap);
  }
  for (const auto* list : {&inet4, &inet6})
    for (const auto& p : *list) {
      net::IP dns = p.Addr().Next();
      if (dns_texts && dns.IsValid()) dns_texts->push_back(dns.String());
      out.emplace_back(dns, 53);
    }
  return out;
}

bool Handler::ShouldHijackDns(const net::AddrPort& destination) const {
  net::AddrPort d(destination.Addr().Unmap(), destination.Port());
  for (const auto& e : dns_) {
    if (!e.Addr().IsValid()) continue;
    if (e == d) return true;
    if (e.Addr().IsUnspecified() && d.Port() == 53) return true;
  }
  return false;
}

void Handler::NewConnection(net::ConnPtr conn, const tunstack::Flow& flow) {
  if (ShouldHijackDns(flow.Destination)) {
    log::Debugln("[DNS] hijack tcp:%s", flow.Destination.String());
    if (Error e = dns::RelayDnsConn(Background(), *conn, kDnsReadTimeout))
      log::Debugln("[DNS] hijack tcp:%s: %s", flow.Destination.String(), e.Text());
    return;
  }
  if (Error e = bridge_->NewConnection(Background(), conn, Metadata(flow))) {
    bridge_->NewError(Background(), e);
    conn->Close();
  }
}

void Handler::NewPacketConnection(net::PacketConnPtr conn, const tunstack::Flow& flow) {
  if (!ShouldHijackDns(flow.Destination)) {
    if (Error e = bridge_->NewPacketConnection(Background(), conn, Metadata(flow)))
      bridge_->NewError(Background(), e);
    return;
  }
  log::Debugln("[DNS] hijack udp:%s from %s", flow.Destination.String(), flow.Source.String());
  auto writer = std::make_shared<ReplyWriter>();
  writer->conn = conn;
  std::vector<uint8_t> buf(kMaxDnsReply);
  for (;;) {
    conn->SetReadDeadline(Now() + kDnsReadTimeout);
    net::Addr from;
    auto r = conn->ReadFrom(buf, from);
    if (r.err) break;
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    StartTask("tun dns hijack", [writer, q = std::move(query), from]() mutable {
      RelayQuery(writer, std::move(q), from);
    });
  }
  {
    std::lock_guard lk(writer->mu);
    writer->conn = nullptr;
  }
  conn->Close();
}

bool Handler::EchoLocally(std::string_view network, const tunstack::Flow& flow) {
  const net::IP& dst = flow.Destination.Addr();
  bool local = disable_icmp_forwarding_;
  for (const auto* list : {&inet4_, &inet6_})
    for (const auto& p : *list) local = local || p.Masked().Contains(dst);
  if (local) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, flow.Source.Addr().String(),
                dst.String());
    return true;
  }
  // Echo to other destinations needs raw ICMP sockets toward them, which are not built yet: the
  // request is dropped rather than answered for a host that may not exist.
  log::Debugln("[ICMP] %s %s --> %s not forwarded", network, flow.Source.Addr().String(),
               dst.String());
  return false;
}

}  // namespace torvane::listener::tun

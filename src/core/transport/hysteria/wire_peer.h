#pragma once
// A Hysteria (wire version 3) server of our own over our QUIC stack, for the tests and the
// benches: no packaged peer speaks the protocol. It speaks the wire as the client expects it:
// the hellos (one password), TCP streams relayed to their destination (the host "refuse"
// refused, "echo" echoed), UDP sessions whose messages come back to their sender as they came
// (fragmented to fit), or, with forward_udp, go to their destination (an IP address) from a
// socket of the session whose replies come back from where they came. With a rate, it sends under
// the fixed-rate sender at the client's receive rate capped by that rate, as deployed servers do.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/hysteria/protocol.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::hysteria::wire_peer {

struct Options {
  Bytes password{'s', 'e', 'c', 'r', 'e', 't'};
  // Zero keeps the stack's own controller; else Brutal at min(this, the client's receive rate).
  uint64_t max_send_bps = 0;
  bool forward_udp = false;
};

// The sockets of the forwarded UDP sessions of one connection.
class ForwardedSessions {
 public:
  explicit ForwardedSessions(quic::ConnectionPtr c) : c_(std::move(c)) {}
  ~ForwardedSessions() {
    std::lock_guard lk(mu_);
    for (auto& [id, pc] : sockets_) pc->Close();
  }

  void Send(const UDPMessage& m) {
    auto target = net::AddrPort::Parse(JoinHostPort(m.host, m.port));  // IP literals only
    if (!target.ok()) return;
    net::PacketConnPtr pc;
    {
      std::lock_guard lk(mu_);
      auto& slot = sockets_[m.session_id];
      if (!slot) {
        auto made = net::ListenPacket("udp", ":0");
        if (!made.ok()) return;
        slot = *made;
        (void)TryStartTask("wire-udp-replies", [c = c_, pc = slot, id = m.session_id] {
          Bytes buf(65536);
          for (;;) {
            net::Addr from;
            auto r = pc->ReadFrom(buf, from);
            if (r.err) return;
            UDPMessage back;
            back.session_id = id;
            back.host = from.AddrPort().Addr().Unmap().String();
            back.port = from.AddrPort().Port();
            back.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
            auto frags = FragUDPMessage(back, 1100);
            if (!frags.ok()) continue;
            for (const auto& f : *frags) c->SendDatagram(*PackUDPMessage(f));
          }
        });
      }
      pc = slot;
    }
    (void)pc->WriteTo(m.data, net::Addr::UDP(*target));
  }

 private:
  quic::ConnectionPtr c_;
  std::mutex mu_;
  std::map<uint32_t, net::PacketConnPtr> sockets_;
};

// Serves one accepted connection on the calling task until it ends.
inline void Serve(const quic::ConnectionPtr& c, const Options& o = {}) {
  auto control = c->AcceptStream(Background());
  if (!control.ok()) return;
  auto hello = ReadClientHello(**control);
  if (!hello.ok()) return;
  const bool ok = hello->auth == o.password;
  uint64_t send_bps = hello->recv_bps;
  if (o.max_send_bps && (send_bps == 0 || send_bps > o.max_send_bps)) send_bps = o.max_send_bps;
  (*control)->Write(
      *EncodeServerHello({ok, send_bps, hello->send_bps, ok ? "" : "wrong password"}));
  if (!ok) return;
  if (o.max_send_bps) hysteria2::UseBrutal(*c, send_bps);
  (void)TryStartTask("wire-udp", [c, forward = o.forward_udp] {
    ForwardedSessions forwarded(c);
    Defragger d;
    for (;;) {
      auto dg = c->ReceiveDatagram(c->Context());
      if (!dg.ok()) return;
      auto m = UnpackUDPMessage(*dg);
      if (!m.ok()) continue;
      auto whole = d.Feed(std::move(*m));
      if (!whole) continue;
      if (forward) {
        forwarded.Send(*whole);
        continue;
      }
      whole->msg_id = 77;
      auto frags = FragUDPMessage(*whole, 1100);
      if (!frags.ok()) continue;
      for (const auto& f : *frags) c->SendDatagram(*PackUDPMessage(f));
    }
  });
  std::vector<quic::StreamPtr> controls{*control};
  uint32_t next_session = 100;
  for (;;) {
    auto s = c->AcceptStream(Background());
    if (!s.ok()) return;
    auto req = ReadClientRequest(**s);
    if (!req.ok()) continue;
    if (req->udp) {
      (*s)->Write(*EncodeServerResponse({true, next_session++, ""}));
      controls.push_back(*s);  // held open for the session's life
      continue;
    }
    if (req->host == "refuse") {
      (*s)->Write(*EncodeServerResponse({false, 0, "no such host"}));
      (*s)->Close();
      continue;
    }
    if (req->host != "echo") {
      (void)TryStartTask("wire-relay", [s = *s, host = req->host, port = req->port] {
        auto target = net::Dial(Background(), "tcp", JoinHostPort(host, port));
        if (!target.ok()) {
          s->Write(*EncodeServerResponse({false, 0, target.error().Text()}));
          s->Close();
          return;
        }
        s->Write(*EncodeServerResponse({true, 0, ""}));
        net::Relay(s, *target);
      });
      continue;
    }
    (void)TryStartTask("wire-echo", [s = *s] {
      s->Write(*EncodeServerResponse({true, 0, ""}));
      uint8_t buf[16384];
      for (;;) {
        auto r = s->Read(buf);
        if (r.n && s->Write(std::span(buf, r.n)).err) break;
        if (r.err) break;
      }
      s->Close();
    });
  }
}

}  // namespace torvane::transport::hysteria::wire_peer

#pragma once
// For tests: a Hysteria (wire version 3) server of our own over our QUIC stack, speaking the
// wire as the client expects it; no packaged peer speaks the protocol.
#include <functional>
#include <thread>
#include <vector>

#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/hysteria/protocol.h"
#include "core/transport/quic/fixture_test.h"

namespace torvane::transport::hysteria::testing_wire {

namespace fixture = quic::fixture;

// A server of the wire: the hellos (the password "secret"), streams relayed to their
// destination (the host "refuse" refused; "echo" echoed), UDP sessions whose messages come back
// to their sender as they came (fragmented to fit).
struct WireServer {
  explicit WireServer(std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr) {
    auto pc = fixture::Udp();
    addr = pc->LocalAddr();
    quic::Config cfg;
    cfg.EnableDatagrams = true;
    ln = *quic::Listen(wrap ? wrap(pc) : pc, fixture::ServerTls({"hysteria"}), cfg);
    loop = std::thread([this] {
      for (;;) {
        auto c = ln->Accept(Background());
        if (!c.ok()) return;
        (void)TryStartTask("wire-conn", [this, c = *c] { Serve(c); });
      }
    });
  }
  ~WireServer() {
    ln->Close();
    loop.join();
  }

  void Serve(const quic::ConnectionPtr& c) {
    auto control = c->AcceptStream(Background());
    if (!control.ok()) return;
    auto hello = ReadClientHello(**control);
    if (!hello.ok()) return;
    const bool ok = hello->auth == Bytes{'s', 'e', 'c', 'r', 'e', 't'};
    (*control)->Write(
        *EncodeServerHello({ok, hello->recv_bps, hello->send_bps, ok ? "" : "wrong password"}));
    if (!ok) return;
    (void)TryStartTask("wire-udp", [c] {
      Defragger d;
      for (;;) {
        auto dg = c->ReceiveDatagram(c->Context());
        if (!dg.ok()) return;
        auto m = UnpackUDPMessage(*dg);
        if (!m.ok()) continue;
        auto whole = d.Feed(std::move(*m));
        if (!whole) continue;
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
        auto target = net::Dial(Background(), "tcp", JoinHostPort(req->host, req->port));
        if (!target.ok()) {
          (*s)->Write(*EncodeServerResponse({false, 0, target.error().Text()}));
          (*s)->Close();
          continue;
        }
        (void)TryStartTask("wire-relay", [s = *s, t = *target] {
          s->Write(*EncodeServerResponse({true, 0, ""}));
          net::Relay(s, t);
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

  net::Addr addr;
  quic::ListenerPtr ln;
  std::thread loop;
};

}  // namespace torvane::transport::hysteria::testing_wire

/*
 * Each handler first stores a copy of the metadata under mu_ and signals the condition variable,
 * so WaitRecords can be called from another thread. A TCP connection is then dialed and relayed
 * inside the handler itself. UDP goes through a map of sessions, each with one loopback socket and
 * one reading task that carries answers back through a stored packet. The NAT table handed out by
 * the tunnel is a stub, since the sessions take its place.
 */
#pragma once
// For tests: a tunnel that serves every connection and datagram itself by dialing its
// destination directly, and records the metadata it was handed.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/task.h"
#include "core/constant/metadata.h"
#include "core/constant/tunnel.h"

namespace torvane::testing {

// Keeps nothing: additions report false, lookups give null, and GetOrCreate runs the factory on
// every call and reports false.
class NoNatTable final : public constant::NatTable {
 public:
  bool AddForLocalConn(std::string_view, std::string_view, net::PacketConnPtr) override {
    return false;
  }
  void Delete(std::string_view) override {}
  void DeleteForLocalConn(std::string_view, std::string_view) override {}
  void DeleteLockForLocalConn(std::string_view, std::string_view) override {}
  net::PacketConnPtr GetForLocalConn(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view, const std::function<constant::PacketSenderPtr()>& m) override {
    return {m(), false};
  }
  std::pair<std::shared_ptr<Signal>, bool> GetOrCreateLockForLocalConn(std::string_view,
                                                                       std::string_view) override {
    return {nullptr, false};
  }
  void RangeForLocalConn(
      std::string_view,
      const std::function<bool(std::string_view, const net::PacketConnPtr&)>&) override {}
};

class DirectTunnel final : public constant::Tunnel,
                           public std::enable_shared_from_this<DirectTunnel> {
 public:
  ~DirectTunnel() override { CloseSessions(); }

  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    // Recorded before dialing, so a test sees the metadata even when the destination cannot be
    // reached.
    Record(*m);
    // The five seconds bound the dial only; the relay below runs without this limit.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto remote = net::Dial(ctx, "tcp", DialAddress(*m));
    cancel();
    if (!remote.ok()) {
      conn->Close();
      return;
    }
    net::Relay(conn, *remote);
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(*m);
    // Packets with the same local address share one session and socket, whatever their
    // destinations.
    std::string key = packet->LocalAddr().String();
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      auto& slot = sessions_[key];
      if (!slot) {
        auto pc = net::ListenPacket("udp", "127.0.0.1:0");
        if (!pc.ok()) {
          packet->Drop();
          return;
        }
        slot = std::make_shared<Session>();
        slot->pc = *pc;
        // Set before the task starts, so the reader finds a packet to answer through from its
        // first datagram.
        slot->reply = packet;
        // The task captures the session and not the tunnel, which keeps the socket and buffers'
        // owner alive until a read fails.
        StartTask("test udp session", [s = slot] {
          uint8_t buf[65536];
          for (;;) {
            net::Addr from;
            auto r = s->pc->ReadFrom(buf, from);
            if (r.err) return;
            std::lock_guard lk(s->mu);
            s->reply->WriteBack({buf, r.n}, from);
          }
        });
      }
      s = slot;
    }
    {
      std::lock_guard lk(s->mu);
      // Guarded by the session's own mutex, as the reader uses reply without holding mu_.
      s->reply = packet;
    }
    auto to = net::AddrPort::Parse(DialAddress(*m));
    if (to.ok()) s->pc->WriteTo(packet->Data(), net::Addr::UDP(*to));
  }

  constant::NatTable& NatTable() override { return nat_; }

  // Waits until at least n records arrived (or 5 s passed) and returns them all.
  std::vector<constant::Metadata> WaitRecords(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return records_.size() >= n; });
    return records_;
  }

  void CloseSessions() {
    std::lock_guard lk(mu_);
    for (auto& [k, s] : sessions_) s->pc->Close();
    sessions_.clear();
  }

 private:
  struct Session {
    net::PacketConnPtr pc;
    std::mutex mu;
    constant::UDPPacketPtr reply;  // the latest packet; answers go back through it
  };

  static std::string DialAddress(const constant::Metadata& m) {
    if (m.Host == "localhost") return "127.0.0.1:" + std::to_string(m.DstPort);
    return m.RemoteAddress();
  }

  void Record(const constant::Metadata& m) {
    std::lock_guard lk(mu_);
    records_.push_back(m);
    cv_.notify_all();
  }

  NoNatTable nat_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::Metadata> records_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace torvane::testing

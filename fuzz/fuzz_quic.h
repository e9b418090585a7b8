#pragma once
// Loopback QUIC for the fuzzers of what arrives on QUIC streams (HTTP/3 requests and responses,
// DNS-over-QUIC replies): a test certificate, our listener and dials, and a raw server that
// answers every stream with the current input. Built once per process; each input is one stream.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/endpoint.h"
#include "testing/pem.h"

namespace torvane::fuzzing {

inline std::shared_ptr<tls::ServerConfig> QuicServerTls(const std::string& alpn) {
  static const tls::testpki::PKI* pki = new tls::testpki::PKI();
  static const tls::testpki::Issued* leaf =
      new tls::testpki::Issued(pki->Leaf(tls::testpki::KeyType::ECDSA256));
  auto c = std::make_shared<tls::ServerConfig>();
  c->chain = {torvane::testing::CertDer(leaf->cert)};
  c->key = torvane::testing::PrivateKeyOf(leaf->key);
  c->next_protos = {alpn};
  return c;
}

inline std::shared_ptr<tls::ClientConfig> QuicClientTls(const std::string& alpn) {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {alpn};
  return c;
}

inline Result<transport::quic::ConnectionPtr> QuicDial(const net::Addr& to,
                                                       const std::string& alpn) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  if (!pc.ok()) return pc.error();
  auto c = transport::quic::Dial(ctx, *pc, to, QuicClientTls(alpn), {});
  cancel();
  return c;
}

// A QUIC server whose every stream is read to its end (or a bound) and then answered with the
// reply set last.
class ReplyServer {
 public:
  explicit ReplyServer(const std::string& alpn) {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    addr_ = pc->LocalAddr();
    ln_ = *transport::quic::Listen(pc, QuicServerTls(alpn), {});
    StartTask("fuzz-reply-accept", [this] {
      for (;;) {
        auto c = ln_->Accept(Background());
        if (!c.ok()) return;
        StartTask("fuzz-reply-conn", [this, c = *c] {
          for (;;) {
            auto s = c->AcceptStream(c->Context());
            if (!s.ok()) return;
            StartTask("fuzz-reply-stream", [this, s = *s] {
              uint8_t buf[4096];
              for (int i = 0; i < 64; ++i)
                if (s->Read(buf).err) break;
              std::vector<uint8_t> reply;
              {
                std::lock_guard lk(mu_);
                reply = reply_;
              }
              s->Write(reply);
              s->Close();
            });
          }
        });
      }
    });
  }
  void SetReply(const uint8_t* data, size_t size) {
    std::lock_guard lk(mu_);
    reply_.assign(data, data + size);
  }
  const net::Addr& Addr() const { return addr_; }

 private:
  net::Addr addr_;
  transport::quic::ListenerPtr ln_;
  std::mutex mu_;
  std::vector<uint8_t> reply_;
};

}  // namespace torvane::fuzzing

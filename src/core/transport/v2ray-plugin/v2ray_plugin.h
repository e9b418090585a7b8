#pragma once
// The v2ray-plugin transport: the Shadowsocks stream inside a WebSocket (or a plain HTTP
// upgrade), optionally over TLS, optionally as the one stream of the multiplex frame format.
//
// Multiplex frames (big-endian): metadata length M (2), stream id (2), status (1: new, 2: keep,
// 3: end, 4: keep-alive), option (1: data follows), M - 4 further metadata bytes, then with the
// option a data length D (2) and D bytes. The client always opens stream 0 to 127.0.0.1:0 over
// TCP; the server behind the plug-in ignores that target.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/component/tls/tls_client.h"

namespace torvane::transport::v2rayplugin {

struct Option {
  std::string Host;  // URL host and TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  ech::ConfigPtr ECH;  // Encrypted Client Hello in the TLS handshake ("ech-opts"), or none
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The TLS client configuration of a WebSocket plug-in: server name Host (or the non-empty
// "Host" header), ALPN "http/1.1", the pin, the client key pair and ECH. None without TLS.
Result<tls::TLSClientConfigPtr> PluginTLSConfig(const Option& option);

// Opens the carrier over conn (TLS, then the upgrade) under ctx; with Mux, wraps it in the
// one multiplex stream. tls_config comes from PluginTLSConfig (made once per adapter). On
// failure conn is left to the caller.
Result<net::ConnPtr> NewV2rayObfs(const ContextPtr& ctx, const net::ConnPtr& conn,
                                  const Option& option, const tls::TLSClientConfigPtr& tls_config);

inline constexpr size_t kMaxMetaLen = 512;
inline constexpr size_t kMaxFrameData = 65535;

// One stream of the multiplex frame format over a carrier. One reader and one writer may run
// at the same time.
class Mux final : public net::Conn {
 public:
  // Stream 0 to port 0 of 127.0.0.1 over TCP: its opening frame waits for the first write.
  explicit Mux(net::ConnPtr carrier);

  // Writes over 65535 bytes go as several data frames, all in one carrier write.
  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Sends the end frame (bounded by a 1 s write deadline) and closes the carrier.
  Error Close() override;

  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return conn_; }

 private:
  net::ConnPtr conn_;
  uint8_t id_[2] = {0, 0};
  Mutex write_mu_;
  std::vector<uint8_t> pending_;  // the opening frame until the first write
  Mutex read_mu_;
  size_t remain_ = 0;    // data bytes of the current frame not read yet
  bool ending_ = false;  // the current data came in an end frame: the stream ends after it
  bool ended_ = false;
};

}  // namespace torvane::transport::v2rayplugin

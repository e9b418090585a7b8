#pragma once
// The gost-plugin transport: the Shadowsocks stream inside a WebSocket, optionally over TLS,
// optionally as the one stream of an smux (version 1) session over it.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace torvane::transport::gost {

// The gost-plugin settings are the v2ray-plugin ones without the HTTP-upgrade pair.
using Option = v2rayplugin::Option;

// Opens the WebSocket over conn under ctx; with Mux, an smux session in it carrying one
// stream. On failure conn is left to the caller.
Result<net::ConnPtr> NewGostWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn,
                                      const Option& option,
                                      const tls::TLSClientConfigPtr& tls_config);

// smux version 1 framing: version (1), command (1), length (2, little-endian), stream id (4,
// little-endian), then length bytes.
inline constexpr uint8_t kSmuxVersion = 1;
inline constexpr size_t kSmuxMaxFrame = 32768;
enum SmuxCmd : uint8_t { kSmuxSYN = 0, kSmuxFIN = 1, kSmuxPSH = 2, kSmuxNOP = 3 };

// The client end of an smux session that carries exactly one stream (keep-alive off). The
// stream is announced at once; frames of other streams are dropped.
class SmuxStream final : public net::Conn {
 public:
  // Sends the stream's opening frame; fails with the carrier's error.
  static Result<std::shared_ptr<SmuxStream>> Open(net::ConnPtr carrier);
  explicit SmuxStream(net::ConnPtr carrier) : conn_(std::move(carrier)) {}

  net::IoResult Read(std::span<uint8_t> p) override;
  // Frames of at most 32768 bytes, all in one carrier write.
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Announces the end of the stream (bounded by a 1 s write deadline), then closes the session
  // and its carrier.
  Error Close() override;

  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return conn_; }

  static constexpr uint32_t kStreamID = 3;  // the first id a client session hands out

 private:
  net::ConnPtr conn_;
  Mutex write_mu_;
  Mutex read_mu_;
  size_t remain_ = 0;  // payload bytes of the current data frame not read yet
  bool ended_ = false;
  Error read_err_;
};

}  // namespace torvane::transport::gost

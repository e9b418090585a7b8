#pragma once
// The Sudoku handshake: a raw stream becomes an authenticated, encrypted channel.
//
//   raw connection
//   [legacy mask: one random HTTP request head from the client]
//   codec: uplink classic with the chosen table; downlink classic (pure) or packed
//   record layer under the pre-shared keys, then, after the hello exchange, the session keys
//   KIP messages: client hello, server hello, one session-start message, then the traffic
//
// A server connection that fails after its first byte fails with a suspicious error whose
// detail holds every byte taken from the peer, so that the server can hand the connection,
// bytes included, to a fallback.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/httpmask/client.h"
#include "core/transport/sudoku/httpmask/server.h"
#include "core/transport/sudoku/protocol.h"
#include "core/transport/sudoku/record.h"

namespace torvane::transport::sudoku {

// The detail of a suspicious handshake failure: every byte read from the peer, in order.
struct SuspiciousDetail final : ErrorDetail {
  std::vector<uint8_t> recorded;
};
// The recorded bytes of a suspicious failure; null when err is not one.
const SuspiciousDetail* Suspicious(const Error& err);

struct HandshakeMeta {
  std::string user_hash;  // 16 lowercase hex digits
};

// Reads from one codec and writes through another over the same raw connection. Closing runs
// the closers (the packed downlink's flush), then closes the raw connection.
class DirectionalConn final : public net::ConnWrapper {
 public:
  using Writer = std::function<IoResult(std::span<const uint8_t>)>;
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, Writer writer,
                  std::vector<std::function<Error()>> closers)
      : ConnWrapper(std::move(raw)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        closers_(std::move(closers)) {}
  IoResult Read(std::span<uint8_t> p) override { return reader_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override;
  void ReplaceWriter(Writer w, std::vector<std::function<Error()>> closers);

 private:
  net::ConnPtr reader_;
  std::mutex mu_;
  Writer writer_;
  std::vector<std::function<Error()>> closers_;
};

// The time the hellos carry (Unix seconds); tests move it.
using UnixClock = std::function<int64_t()>;

// The client's side on a fresh connection: the record-layer connection, or the error (the
// connection is closed once the record layer exists).
Result<net::ConnPtr> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& config,
                                     const UnixClock& clock = nullptr);

struct ServerHandshakeResult {
  net::ConnPtr conn;
  HandshakeMeta meta;
};
// The server's side. The read deadline (the handshake time-out, 5 s unless configured) stays
// set on success so that it also bounds the first session message: ReadServerSession clears it.
Result<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& config,
                                              ReplayProtector& replay,
                                              const UnixClock& clock = nullptr);

enum class SessionType { kTCP = 0, kUoT = 1, kMultiplex = 2 };
struct ServerSession {
  net::ConnPtr conn;
  SessionType type = SessionType::kTCP;
  std::string target;
  std::string user_hash;
};
Result<ServerSession> ReadServerSession(net::ConnPtr conn, const HandshakeMeta& meta);

// --- the early handshake: the hellos carried by the HTTP tunnel's opening exchange ---

struct EarlyCodecConfig {
  std::string psk;  // the AEAD seed
  std::string aead;
  bool pure_downlink = false;
  int padding_min = 0, padding_max = 0;
};

// The client's half: the encoded, sealed hello made in memory (exactly as it would go on the
// wire), then the server's hello from the answer, then the tunnel wrapped under the session
// keys without a round trip of its own.
class EarlyClientState {
 public:
  static Result<std::shared_ptr<EarlyClientState>> New(const EarlyCodecConfig& cfg, TablePtr table,
                                                       uint32_t hint, bool send_hint,
                                                       const std::array<uint8_t, 8>& user_hash,
                                                       uint32_t features,
                                                       const UnixClock& clock = nullptr);
  const std::vector<uint8_t>& RequestPayload() const { return request_; }
  Error ProcessResponse(std::span<const uint8_t> b);
  bool Ready() const;
  // "early handshake not completed" before a response was processed.
  Result<net::ConnPtr> WrapConn(net::ConnPtr c);

 private:
  EarlyClientState() = default;
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  std::vector<uint8_t> request_;
  mutable std::mutex mu_;
  DirectionalBases session_;
  bool ready_ = false;
};

struct EarlyServerState {
  std::vector<uint8_t> response_payload;
  std::string user_hash;
  EarlyCodecConfig cfg;
  TablePtr table;
  DirectionalBases session;
  Result<net::ConnPtr> WrapConn(net::ConnPtr c) const;
};
// Whether (user hash, nonce) is fresh; it remembers the pair.
using EarlyReplayCheck =
    std::function<bool(const std::string& user_hash, const std::array<uint8_t, 16>& nonce)>;
// The server's half: the client hello read from the request bytes under each table in turn
// (60 s window, replay check, the hint's table), and the server hello made in memory.
Result<EarlyServerState> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                   const EarlyReplayCheck& replay,
                                                   const std::vector<TablePtr>& tables,
                                                   std::span<const uint8_t> request,
                                                   const UnixClock& clock = nullptr);

// The early handshake of a client's tunnel dial: the table picked as for a dial, its hello
// made now.
Result<std::shared_ptr<httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    const ProtocolConfig& config, const UnixClock& clock = nullptr);
// The tunnel server's hook: each opening request's hello checked against replay and answered.
std::shared_ptr<const httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    const ProtocolConfig& config, ReplayProtector& replay);

// The table whose trial decoding of the first bytes reads as a client hello, and every byte
// taken from the reader (exposed for tests).
namespace httpmask {
class HeadReader;
}
struct ProbeResult {
  TablePtr table;
  std::vector<uint8_t> consumed;
};
std::pair<ProbeResult, Error> SelectTableByProbe(httpmask::HeadReader& r,
                                                 const ProtocolConfig& config,
                                                 const std::vector<TablePtr>& tables,
                                                 const UnixClock& clock = nullptr);

}  // namespace torvane::transport::sudoku

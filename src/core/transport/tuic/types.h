#pragma once
// What both TUIC versions share beyond the wire: the UDP relay modes, the dial function a
// client gets its QUIC connection from, the client interface the pool drives, the server
// handler interface the front hands streams and datagrams to, the client errors, and the
// stream connection over one bidirectional QUIC stream.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/net/bufconn.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"
#include "core/transport/quic/connection.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::tuic {

enum class UdpRelayMode : uint8_t {
  kQuic = 0,    // every packet on a unidirectional stream of its own
  kNative = 1,  // every packet in one QUIC datagram
};

using DialFunc = std::function<Result<quic::ConnectionPtr>(const ContextPtr& ctx)>;

extern const Error ErrClientClosed;        // "tuic: client closed"
extern const Error ErrTooManyOpenStreams;  // "tuic: too many open streams"

// Application error codes of a connection close.
inline constexpr uint64_t kCodeForceClose = 0xFFFFFFF0;
inline constexpr uint64_t kCodeAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCodeAuthTimeout = 0xFFFFFFF2;

class Client {
 public:
  virtual ~Client() = default;
  // Marks the client closed; its QUIC connection goes once nothing is open on it.
  virtual void Close() = 0;
  virtual Result<net::ConnPtr> DialContext(const ContextPtr& ctx, const constant::Metadata& m) = 0;
  virtual TimePoint LastVisited() const = 0;
  virtual Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx,
                                                  const constant::Metadata& m) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(TimePoint t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // A datagram whose first byte is this version.
  virtual Error HandleMessage(std::span<const uint8_t> datagram) = 0;
  // A bidirectional stream whose first byte (unread) is this version.
  virtual Error HandleStream(std::shared_ptr<net::BufferedConn> conn) = 0;
  // The authentication time-out passed before any version authenticated.
  virtual void HandleTimeout() = 0;
  // A unidirectional stream whose first byte (unread) is this version.
  virtual Error HandleUniStream(std::shared_ptr<net::BufferedConn> stream) = 0;
  // The connection ended, or another version authenticated and the time-out passed: requests
  // still waiting for this version's decision are refused.
  virtual void Abandon() = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// One bidirectional QUIC stream as a stream connection. Close gives up a write blocked on flow
// control (through the write deadline), then stops reading (code 0) and sends the stream's end,
// once; close_defer runs after it.
class QuicStreamConn final : public net::Conn {
 public:
  QuicStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote,
                 std::function<void()> close_defer = nullptr)
      : stream_(std::move(stream)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        close_defer_(std::move(close_defer)) {}
  ~QuicStreamConn() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override { return stream_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return stream_->CloseWrite(); }
  const quic::StreamPtr& Stream() const { return stream_; }

 private:
  quic::StreamPtr stream_;
  net::Addr local_, remote_;
  std::function<void()> close_defer_;
  Mutex lock_;
  Once close_once_;
  Error close_err_;
};

// Sends b on a new unidirectional stream and ends the stream.
Error SendUni(quic::Connection& conn, std::span<const uint8_t> b);

}  // namespace torvane::transport::tuic

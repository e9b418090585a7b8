#pragma once
// Snell: a proxy protocol over one TCP connection per request, or per run of requests when the
// connection is reused. Versions 1 to 3 carry it in the Shadowsocks AEAD stream format with a
// 16-byte salt and an Argon2id subkey (ChaCha20-Poly1305 for version 1, AES-128-GCM for 2 and
// 3); every version above 3 uses the version 4 framing (v4.h). Over the stream the client
// writes a request header, the server answers with one reply byte, and a reused connection
// ends each request in both directions with the zero chunk (the empty frame of version 4).
//
// The connections handed to callers keep the stream contract: a zero-length write sends
// nothing; the end-of-request marker is sent by HalfClose and by CloseWrite.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/objpool/objpool.h"
#include "core/transport/shadowsocks/shadowaead.h"

namespace torvane::transport::snell {

inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // connect with reuse
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyPong = 1;
inline constexpr uint8_t kReplyError = 2;

// The "zero chunk" end-of-request marker, as a read reports it.
inline const Error& ErrZeroChunk() { return shadowsocks::shadowaead::ErrZeroLengthChunk; }

extern const Error ErrCommandNotSupport;    // "command not support"
extern const Error ErrUnsupportUDPVersion;  // "unsupport UDP version"
extern const Error ErrHostTooLong;          // "host name too long"

// The 32-byte subkey of a 16-byte salt: Argon2id (version 1.3) with time cost 3, 8 KiB of
// memory, one lane.
Error DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt,
                std::span<uint8_t, 32> out);
// The same derivation with an output of any length from 4 bytes up.
Error DeriveKeyBytes(std::span<const uint8_t> psk, std::span<const uint8_t> salt,
                     std::span<uint8_t> out);

// The cipher of versions 1 to 3 for the AEAD stream: 32-byte ChaCha20-Poly1305 keys for
// version 1, 16-byte AES-128-GCM keys otherwise; 16-byte salts.
shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// Writes one packet as one record of the stream (one frame of version 4).
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual net::IoResult WritePacketFrame(std::span<const uint8_t> packet) = 0;
};

// The Snell connection over the encrypted stream: a client's consumes the server's reply byte
// before its first read (and again after each HalfClose); a server's reads no reply.
class Snell final : public net::Conn, public PacketFrameWriter {
 public:
  Snell(net::ConnPtr stream, bool reply_read) : stream_(std::move(stream)), reply_(reply_read) {}

  // Reads the reply byte unless it was read: 0 is success, 2 the server's error ("server
  // reported code: %d, message: %s"), anything else "command not support".
  Error ReadReply();
  // A request's end is met as ErrZeroChunk().
  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  net::IoResult WritePacketFrame(std::span<const uint8_t> packet) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return stream_; }
  // The end-of-request marker is this stream's half close.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return WriteMarker(); }

  // The zero chunk (or empty frame) on the stream.
  Error WriteMarker();
  void ResetReply() { reply_.store(false); }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  std::atomic<bool> reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The client's layers over a carrier: the version 4 framing for versions above 3, else the
// AEAD stream with the zero-chunk marker; the reply still to be read.
SnellPtr ClientStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version);
// The same for a server: no reply to read.
SnellPtr ServerStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version);

// A connect request in one write: protocol 1, command 5 when version is 2 or reuse is set
// (else 1), an empty client id, the host (at most 255 bytes: ErrHostTooLong before anything is
// written) and the port.
Error WriteHeaderWithReuse(net::Conn& conn, std::string_view host, uint16_t port, int version,
                           bool reuse);
// The UDP request 1, 6, 0; "unsupport UDP version" below version 3.
Error WriteUDPHeader(net::Conn& conn, int version);
// Sends the end-of-request marker and lets the next request read a fresh reply.
Error HalfClose(Snell& conn);

// --- UDP inside the stream, one datagram per record ---

extern const Error ErrUDPAddressTooLarge;     // "snell UDP address too large"
extern const Error ErrUDPPayloadTooLarge;     // "snell UDP payload too large"
extern const Error ErrUDPAddressInvalid;      // "snell UDP address invalid"
extern const Error ErrInsufficientUDPLength;  // "insufficient UDP length"
extern const Error ErrIPVersionInvalid;       // "ip version invalid"
extern const Error ErrUDPResponseAddress;     // "snell UDP response address invalid"

// A request packet to a SOCKS5-form address with payload, written as one record.
net::IoResult WritePacket(net::Conn& w, std::span<const uint8_t> socks_addr,
                          std::span<const uint8_t> payload);
// One response packet read (one record): its source and the payload copied into buffer (cut
// to its size).
struct ReadPacketResult {
  net::Addr from;
  size_t n = 0;
  Error err;
};
ReadPacketResult ReadPacket(net::Conn& r, std::span<uint8_t> buffer);

// A server's view of a request packet: a host name, or an IP address, the port and the payload
// (a view into the packet).
struct UDPRequest {
  std::string host;
  net::IP ip;
  uint16_t port = 0;
  std::span<const uint8_t> payload;
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> packet);
// One response packet from an IPv4 or IPv6 source, written as one record.
net::IoResult WritePacketResponse(net::Conn& w, const net::Addr& from,
                                  std::span<const uint8_t> payload);

// The client's datagrams over a Snell stream after its UDP request.
net::PacketConnPtr NewPacketConn(SnellPtr conn);

// --- the pool of reusable client connections ---

class Pool;
// A pooled connection for one request. Its reads end at the server's end-of-request marker
// (end of stream); Close sends the client's marker and gives the connection back to the pool
// only when the reader met the server's marker (so the next request starts clean), and closes
// it otherwise.
class PoolConn final : public net::Conn, public PacketFrameWriter {
 public:
  PoolConn(SnellPtr snell, std::shared_ptr<Pool> pool)
      : snell_(std::move(snell)), pool_(std::move(pool)) {}
  ~PoolConn() override;

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  net::IoResult WritePacketFrame(std::span<const uint8_t> packet) override {
    if (released_.load()) return {0, errors::NetClosing};
    return snell_->WritePacketFrame(packet);
  }
  Error Close() override;
  net::Addr LocalAddr() const override { return snell_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return snell_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    return released_.load() ? Error() : snell_->SetDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    return released_.load() ? Error() : snell_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(TimePoint t) override {
    return released_.load() ? Error() : snell_->SetWriteDeadline(t);
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  Error ReadReply() { return snell_->ReadReply(); }
  Snell& Conn() { return *snell_; }

 private:
  SnellPtr snell_;
  std::shared_ptr<Pool> pool_;
  std::once_flag close_write_once_, close_once_;
  Error close_write_err_, close_err_;
  std::atomic<bool> ended_{false};     // the server's marker was read
  std::atomic<bool> released_{false};  // back in the pool: the next request's now
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Result<SnellPtr>(const ContextPtr&)>;
  Pool(Factory factory, Duration max_age);

  Result<net::ConnPtr> Get() { return GetContext(Background()); }
  // A pooled connection (oldest first; one idle too long is closed and passed over) or a new
  // one from the factory.
  Result<net::ConnPtr> GetContext(const ContextPtr& ctx);
  // Sends the marker and keeps the connection (closing it when that fails or the pool is full).
  void Put(SnellPtr snell);
  // Keeps a connection whose marker went out already.
  void Keep(SnellPtr snell);

 private:
  std::shared_ptr<objpool::Pool<SnellPtr>> pool_;
};

inline constexpr size_t kPoolSize = 10;
inline constexpr Duration kPoolMaxAge = std::chrono::seconds(15);
// A pool of at most 10 idle connections, each kept at most 15 s (max_age, for tests).
std::shared_ptr<Pool> NewPool(Pool::Factory factory, Duration max_age = kPoolMaxAge);

}  // namespace torvane::transport::snell

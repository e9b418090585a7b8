#pragma once
// The gRPC carrier: one proxied stream inside one bidirectional gRPC-style call over HTTP/2.
// The client POSTs to a fixed path; the request body carries the upload and the response body
// the download, each as a run of messages whose protobuf payload has one bytes field:
//
//   0x00 | length M (4 bytes, big-endian) = 1 + V + N | 0x0A | N as a varint (V bytes) | data
//
// Many carried streams share few HTTP/2 connections: a Client pools Transports, each one
// HTTP/2 connection dialled on demand. The server side is an HTTP/2 handler that answers calls
// on the service path and hands everything else to a fallback.
//
// Reading never allocates by a length the peer announces: a message's data is read straight
// into the caller's buffer, in as many reads as that takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/component/tls/tls_client.h"

namespace torvane::transport::gun {

// Room a buffer write needs in front of the payload: 6 bytes of prefix and at most 10 of varint.
inline constexpr size_t kFrontHeadroom = 16;

extern const Error ErrInvalidLength;  // "invalid length": a bad or truncated varint

// The request path: "/GunService/Tun" for an empty name, a name that begins with "/" as it is,
// otherwise "/" + name + "/Tun".
std::string ServiceNameToPath(std::string_view name);

// Writes the message prefix for n bytes of data so that it ends at room.end(); the prefix's
// length (7 to 16). room must hold at least kFrontHeadroom bytes.
size_t PutPrefix(std::span<uint8_t> room, uint64_t n);
// One whole message around data.
std::vector<uint8_t> EncodeMessage(std::span<const uint8_t> data);

// Reads one protobuf varint a byte at a time; ErrInvalidLength when it runs over 10 bytes or
// past 64 bits, the reader's error when it ends.
Result<uint64_t> ReadUVarint(const std::function<Result<uint8_t>()>& next_byte);

// The per-adapter settings of the client.
struct Config {
  std::string ServiceName;
  std::string UserAgent;  // empty: the default below
  std::string Host;       // authority of the requests
  int PingInterval = 0;   // seconds without frames before a PING; 0: no pings
};

// The User-Agent of the requests unless the configuration names one.
extern const char kDefaultUserAgent[];

// The adapter's way to its server.
using DialFunc = std::function<Result<net::ConnPtr>(const ContextPtr& ctx, std::string_view network,
                                                    std::string_view address)>;

// A carried stream. Reads return message data (never merging two messages into one read), each
// write is one message. Deadlines act as on any stream: a passed one fails the waiting call
// with errors::Timeout, and the zero time clears it.
class Conn final : public net::Conn {
 public:
  // What the initialisation opens: the body to read from and how to let go of it on Close.
  struct Opened {
    std::shared_ptr<http2::Body> body;
    std::function<void()> finish;  // empty: the body fails with errors::NetClosing
  };
  using InitFunc = std::function<Result<Opened>(Conn& conn)>;
  // writer: where messages go; on_close: called once by Close (may be empty). server: read
  // failures other than the end of the body and timeouts read "h2: %s".
  Conn(std::shared_ptr<http2::Body> writer, InitFunc init, std::function<void()> on_close,
       bool server = false);
  ~Conn() override;

  // Runs the initialisation once; its error. Blocks until it is done.
  Error Init();
  // Waits until some task has begun the initialisation.
  void WaitInitStarted();

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  // The payload sits behind kFrontHeadroom free bytes at the start of frame; the prefix goes
  // into that room, and the message leaves with one write.
  net::IoResult WriteBuffer(std::span<uint8_t> frame);
  // Ends the upload and drops the download; bytes written before still go out.
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  void SetAddrs(net::Addr local, net::Addr remote);
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The body being read, once initialised (tests and the server's wrapper).
  std::shared_ptr<http2::Body> Reader() const;

 private:
  // One message: its prefix, then the payload (empty when whole already holds it), under
  // write_mu_ so that concurrent writers never interleave inside a message.
  net::IoResult WriteMessage(std::span<const uint8_t> whole, size_t n,
                             std::span<const uint8_t> payload = {});
  // Reads the next message prefix into remain_; false at the end of the stream.
  Result<bool> NextMessage(http2::Body& body);

  const std::shared_ptr<http2::Body> writer_;
  InitFunc init_;
  std::function<void()> on_close_;
  const bool server_;
  std::function<void()> finish_;

  mutable std::mutex mu_;
  CondVar cv_;
  bool init_started_ = false;
  bool init_done_ = false;
  Error init_err_;
  std::shared_ptr<http2::Body> reader_;
  bool closed_ = false;
  TimePoint read_deadline_ = kNoDeadline;
  net::Addr local_, remote_;

  Mutex write_mu_;

  // Reader state (one reader at a time).
  Mutex read_mu_;
  uint64_t remain_ = 0;
  std::vector<uint8_t> stage_;  // prefix bytes read but not yet parsed (at most 16)
  Error read_err_;              // sticky: invalid length
};

// One HTTP/2 connection of the pool, dialled when the first stream needs it and again when it
// broke.
class Transport {
 public:
  // tls: none speaks cleartext HTTP/2. reality: the ALPN check is skipped (REALITY carries none).
  static std::shared_ptr<Transport> New(DialFunc dial, tls::TLSClientConfigPtr tls, Config config,
                                        bool reality = false);
  ~Transport();

  // Opens one carried stream: returns at once, before any byte is sent; the call goes out from
  // its own task, and its failure shows on the first read (or a write after it).
  Result<net::ConnPtr> Dial();
  // Aborts every call and closes the connection; always succeeds, once.
  Error Close();
  int64_t Count() const { return count_.load(); }

 private:
  Transport(DialFunc dial, tls::TLSClientConfigPtr tls, Config config, bool reality);
  // The connection, dialled (5 s with TLS) when there is none or it broke.
  Result<http2::ClientConnectionPtr> Connection();
  Result<Conn::Opened> RoundTrip(Conn& conn, const std::shared_ptr<http2::Body>& body);

  const DialFunc dial_;
  const tls::TLSClientConfigPtr tls_;
  const Config config_;
  const bool reality_;
  const std::string path_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::once_flag close_once_;
  std::atomic<int64_t> count_{0};
  Mutex conn_mu_;  // one dial at a time
  http2::ClientConnectionPtr conn_;
  std::weak_ptr<Transport> self_;
};
using TransportPtr = std::shared_ptr<Transport>;

// The pool of one adapter.
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  // All three 0: one shared connection (max_connections becomes 1).
  Client(Maker maker, int max_connections, int min_streams, int max_streams);
  ~Client();
  Result<net::ConnPtr> Dial();
  // Closes every transport and empties the pool; a later Dial builds new ones.
  Error Close();
  size_t Transports() const;

 private:
  TransportPtr Pick();
  Maker maker_;
  int max_connections_, min_streams_, max_streams_;
  mutable std::mutex mu_;
  std::vector<TransportPtr> transports_;
};
using ClientPtr = std::shared_ptr<Client>;

// Serves one carried stream; returns when it is done.
using ConnHandler = std::function<void(net::ConnPtr conn)>;
// Answers a request that is not a call on the service path.
using FallbackHandler = std::function<void(http2::ServerStream& stream)>;

// The server side: a POST on the service path with a "content-type" beginning with
// "application/grpc" is answered 200 ("content-type: application/grpc", "te: trailers") and
// carried; everything else goes to fallback (none: 404). Body read failures other than the end
// read "h2: %s". After handler returns the stream takes no more writes.
http2::ServerHandler NewServerHandler(std::string service_name, ConnHandler handler,
                                      FallbackHandler fallback = nullptr);

}  // namespace torvane::transport::gun

#pragma once
// The WebSocket carrier (RFC 6455): a stream whose bytes travel as binary messages, opened by an
// HTTP/1.1 upgrade, optionally over TLS, with "early data" that puts the first bytes of the
// upload into the opening request (in a header or appended to the path).
//
// Frames are read by a codec of our own that never allocates by a length the peer announces:
// data frames are read straight into the caller's buffer, control frames (at most 125 bytes)
// into a fixed room. Pings are answered, pongs ignored; each frame goes out whole, so control
// answers never split a data frame.
//
// WebSocket has no half close: a close frame starts the end of the whole connection, and many
// peers stop sending (some dropping data they still hold) once one arrives. So the end of one
// direction goes out as the close frame only once the peer has sent nothing for a while, and
// the peer's clean close frame ends our reading while our sending goes on; it is answered when
// our side ends too. A raw end of the stream under the framing is never used as a half close.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/utils/response_head.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/timer.h"
#include "core/component/tls/tls_client.h"

namespace torvane::transport::websocket {

// The largest frame header: 2 bytes, an 8-byte length and a 4-byte masking key.
inline constexpr size_t kFrontHeadroom = 14;

// How long the peer must have sent nothing before our half close goes out as the close frame.
inline constexpr Duration kQuietBeforeClose = std::chrono::seconds(2);

extern const Error ErrClosedPipe;  // "io: read/write on closed pipe"

// Client settings of one carrier; every dial works on its own copy.
struct WebsocketConfig {
  std::string Host;  // Host header and default TLS server name
  std::string Port;
  std::string Path;  // path and query; "ed=N" in the query asks for N bytes of early data
  std::map<std::string, std::vector<std::string>> Headers;  // canonical names; may hold "Host"
  bool TLS = false;
  tls::TLSClientConfigPtr TLSConfig;  // none: server name Host, ALPN "http/1.1"
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: early data goes at the end of the path
  bool V2rayHttpUpgrade = false;    // plain HTTP upgrade, no framing after the 101 answer
  bool V2rayHttpUpgradeFastOpen = false;
  // Sees the accepted 101 answer's head before the framing starts; its error fails the dial.
  std::function<Error(const httputils::ResponseHead&)> OnResponse;
};

// "host" -> "Host", "sec-websocket-protocol" -> "Sec-Websocket-Protocol".
std::string CanonicalHeaderKey(std::string_view name);

// The client side. With early data in force the connection is returned at once and the
// handshake runs with the first write; otherwise the handshake runs now. On failure conn is
// left to the caller.
Result<net::ConnPtr> StreamWebsocketConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         WebsocketConfig config);

// WebSocket framing over an opened stream. A client masks what it sends; the server side
// refuses an unmasked frame (close 1002). One task may read while another writes.
class WebsocketConn final : public net::Conn, public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(net::ConnPtr stream, bool server);

  net::IoResult Read(std::span<uint8_t> p) override;
  // One binary frame per call (a long write as several), masked from a pooled copy on the
  // client side; the caller's bytes stay unchanged. A zero-length write sends nothing.
  net::IoResult Write(std::span<const uint8_t> p) override;
  // The payload sits behind kFrontHeadroom free bytes at the start of frame: the header goes
  // into that room and a client masks the payload in place; one write of the stream.
  net::IoResult WriteBuffer(std::span<uint8_t> frame);
  // Sends the close frame with status 1000 (bounded by a 5 s write deadline) once, then closes
  // the stream.
  Error Close() override;
  // Ends our sending: later writes fail, and the close frame (status 1000) follows the last data
  // frame once the peer has sent nothing for kQuietBeforeClose, at once when the peer has ended
  // its side already (or when this connection is not owned by a shared_ptr, which the timer
  // needs). Reading goes on until the peer's close frame.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return stream_; }

 private:
  enum : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
  // Reads and handles frame headers until a data frame with payload is current (true), or an
  // empty data frame ends a read (false).
  Result<bool> NextDataFrame();
  // Reads exactly p from the stream, unmasking when the current frame is masked.
  Error ReadPayload(std::span<uint8_t> p);
  Error HandleControl(uint8_t opcode, std::span<uint8_t> payload);
  // Sends one frame; the payload is copied behind the header.
  Error WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  Error WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);
  // Builds the header of a final frame in the room in front of the payload (masking it on the
  // client side); the header's length.
  size_t PutHeader(std::span<uint8_t> frame, uint8_t opcode) const;
  Error Fail(uint16_t code, std::string_view why);
  // The close frame with status 1000, once; success when it went out before.
  Error SendClose();
  // The timer of a half close: the close frame goes out (from a task, as it may wait) once the
  // peer has been quiet long enough, else the timer waits for the rest of that time.
  void CloseWhenQuiet();
  // The reading side has ended (the peer's clean close, the stream's end or a failure).
  void ReadEnded();

  net::ConnPtr stream_;
  const bool server_;
  Mutex read_mu_;
  uint64_t remaining_ = 0;  // payload bytes of the current data frame not read yet
  bool masked_ = false;
  uint32_t mask_key_ = 0;
  uint64_t mask_pos_ = 0;
  bool in_message_ = false;               // inside a fragmented message
  bool discard_ = false;                  // the current frame is a stray continuation: dropped
  Error read_err_;                        // a close or protocol failure: every later read gives it
  Mutex write_mu_;                        // one whole frame at a time
  bool close_sent_ = false;               // under write_mu_: nothing follows a close frame
  std::atomic<bool> write_ended_{false};  // CloseWrite was called: no data frame follows
  std::atomic<bool> read_ended_{false};   // the peer's side has ended
  std::atomic<int64_t> last_read_{0};     // after CloseWrite: when the peer last sent data (ns)
  std::mutex quiet_mu_;                   // guards quiet_
  Timer quiet_;                           // the half close's wait for a quiet peer
  std::atomic<bool> closed_{false};
};

}  // namespace torvane::transport::websocket

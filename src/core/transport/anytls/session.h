#pragma once
// An AnyTLS session: many proxied streams over one TLS connection, in frames of a command byte,
// a 4-byte stream id and a 2-byte payload length (big-endian) before the payload. The same type
// serves both ends: a client session shapes its first writes by the padding scheme (sizes cut
// or topped up with waste frames) and sends its settings; a server session answers the settings,
// pushes its own scheme to a client that announces another, acknowledges opened streams (peers
// of version 2) and hands each new stream to its handler.
//
// Data reach a stream hand to hand: the receive loop waits until the stream's reader has taken a
// frame, so a stream that is not read stalls its whole session (the protocol has no flow
// control).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/write_size.h"
#include "core/common/runtime/sync.h"
#include "core/transport/anytls/padding.h"

namespace torvane::transport::anytls {

inline constexpr uint8_t kCmdWaste = 0;
inline constexpr uint8_t kCmdSYN = 1;  // open stream
inline constexpr uint8_t kCmdPSH = 2;  // data
inline constexpr uint8_t kCmdFIN = 3;  // close stream
inline constexpr uint8_t kCmdSettings = 4;
inline constexpr uint8_t kCmdAlert = 5;
inline constexpr uint8_t kCmdUpdatePaddingScheme = 6;
inline constexpr uint8_t kCmdSYNACK = 7;  // open acknowledgement
inline constexpr uint8_t kCmdHeartRequest = 8;
inline constexpr uint8_t kCmdHeartResponse = 9;
inline constexpr uint8_t kCmdServerSettings = 10;
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;
// The data of one frame when a stream's write is cut, and the write size a copy into a stream
// is asked for: the frame with its header fits one 64 KiB pool buffer, and sealed into TLS
// records (five of them at most) it still leaves in one 64 KiB write of the connection. A
// relay's 64 KiB read otherwise went out as a full frame and a frame of one byte, each its own
// write and, at the other end, its own hand-off to the reader.
inline constexpr size_t kDataChunk = 65536 - 128;

// How long an opened stream (the second and later of a version-2 session) waits for its
// acknowledgement before the whole session is closed, and how long a control frame may take.
inline constexpr Duration kSynAckTimeout = std::chrono::seconds(3);
inline constexpr Duration kControlWriteTimeout = std::chrono::seconds(5);

// One frame header into out (7 bytes).
void PutHeader(uint8_t* out, uint8_t cmd, uint32_t id, uint16_t length);

class Session;

class Stream final : public net::Conn,
                     public net::WriteSizeHint,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, std::shared_ptr<Session> sess);
  ~Stream() override;

  // Data first; without data, the reason the stream ended once it has ("use of closed network
  // connection" when the peer closed it, "remote: %s" when the server refused it).
  net::IoResult Read(std::span<uint8_t> p) override;
  // Data frames of at most kDataChunk bytes each; "i/o timeout" past the write deadline (looked
  // at before each frame), the stream's end reason once it has ended.
  net::IoResult Write(std::span<const uint8_t> p) override;
  size_t PreferredWriteSize() const override { return kDataChunk; }
  // Ends the stream with the closed-pipe error and tells the peer.
  Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;   // the closed-pipe error once ended
  Error SetWriteDeadline(TimePoint t) override;  // never fails

  // Server side: the outcome of the stream's request, told to a peer of version 2 once (the
  // first report only).
  Error HandshakeSuccess();
  Error HandshakeFailure(const Error& err);
  // Ends the stream with err and sends the close frame; later calls return the first error.
  Error CloseWithError(Error err);
  // The peer closed the stream, or the session ended: no frame.
  void CloseLocally();

  uint32_t Id() const { return id_; }
  // Run once when the stream ends (the client's return-to-idle action).
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  // Ends the stream with err; true for the first call.
  bool Die(Error err);

  const uint32_t id_;
  std::shared_ptr<Session> sess_;
  std::shared_ptr<net::deadline::PipeReader> pipe_r_;
  std::shared_ptr<net::deadline::PipeWriter> pipe_w_;
  std::mutex mu_;  // write_deadline_, die_hook_, die_err_
  TimePoint write_deadline_ = kNoDeadline;
  std::atomic<bool> dead_{false};
  std::function<void()> die_hook_;
  Error die_err_;
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using StreamHandler = std::function<void(StreamPtr)>;

  // A client session over an authenticated connection (the preface written): shaped writes,
  // settings sent with the first stream.
  static std::shared_ptr<Session> NewClient(net::ConnPtr conn, PaddingCellPtr padding);
  // A server session over conn positioned after the preface; on_new_stream serves each stream
  // the client opens, in a task of its own.
  static std::shared_ptr<Session> NewServer(net::ConnPtr conn, PaddingCellPtr padding,
                                            StreamHandler on_new_stream);
  ~Session();

  // Client: collects the settings frame and starts the receive loop in a task. Server: runs the
  // receive loop here and returns when it ends (the session is closed then).
  void Run();
  // "io: read/write on closed pipe" once the session has ended.
  Result<StreamPtr> OpenStream();
  // The first call ends the session: the die hook, every stream closed locally, the connection
  // closed (its error). Later calls give the closed-pipe error.
  Error Close();
  bool IsClosed() const { return closed_.load(); }
  uint8_t PeerVersion() const { return peer_version_.load(); }

  // Set by the session client before Run.
  uint64_t seq = 0;
  TimePoint idleSince{};  // guarded by the client's idle lock
  void SetDieHook(std::function<void()> hook);

  // Frames (tests and the stream): the whole payload in one frame of at most 65535 bytes.
  Result<size_t> WriteDataFrame(uint32_t id, std::span<const uint8_t> data);
  // Sets a 5 s write deadline for the frame; a failed write closes the session.
  Result<size_t> WriteControlFrame(uint8_t cmd, uint32_t id, std::span<const uint8_t> payload);

  const net::ConnPtr& Conn() const { return conn_; }

 private:
  friend class Stream;
  Session(net::ConnPtr conn, PaddingCellPtr padding, bool client, StreamHandler handler);
  void RecvLoop();
  Error RecvLoopBody();
  // Under conn_mu_: collects or writes bytes, shaped while the client still pads.
  Result<size_t> WriteConnLocked(std::span<const uint8_t> b);
  Result<size_t> WriteShapedLocked(std::span<const uint8_t> b);
  Error StreamClosed(uint32_t id);
  void CancelSynWatchdog();

  const net::ConnPtr conn_;
  const PaddingCellPtr padding_;
  const bool is_client_;
  const StreamHandler on_new_stream_;

  Mutex conn_mu_;  // every frame and every shaped packet in one uninterrupted sequence
  bool send_padding_;
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;

  std::mutex streams_mu_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> stream_id_{0};
  std::atomic<uint32_t> pkt_counter_{0};
  std::atomic<uint8_t> peer_version_{0};

  std::atomic<bool> closed_{false};
  std::mutex hook_mu_;
  std::function<void()> die_hook_;

  std::mutex syn_mu_;
  std::function<void()> syn_done_;  // cancels the pending watchdog
  bool received_settings_ = false;  // server, receive loop only
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace torvane::transport::anytls

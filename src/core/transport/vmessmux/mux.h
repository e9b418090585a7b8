#pragma once
// Multiplexed sessions inside one VMess or VLESS stream (command 3, the reserved destination
// "v1.mux.cool"). Each frame is
//
//   metadata length (2) | sub-stream id (2) | status | option | [ target ] | [ global id (8) ]
//   | [ data length (2) | data ]                                       (all numbers big-endian)
//
// status 1 opens a sub-stream (its target follows: network 1 TCP or 2 UDP, port, address type
// 1 IPv4, 2 name, 3 IPv6, address; a UDP opening may add an 8-byte global id), 2 carries data
// (a UDP one may name the datagram's address the same way), 3 ends it (option 2: with an
// error), 4 keeps the session alive. Option 1 says data follows the metadata.
//
// `Session` runs either end over a stream. Nothing in the protocol slows a sender down, so the
// receiving side bounds what it holds: metadata over 512 bytes ends the session before anything
// is allocated, sub-streams are capped, and a sub-stream whose reader falls behind by more than
// its buffer holds the session's reader for a bounded time only; after that it is reset (an
// error end to the peer, an error to its reader) and the others go on.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::vmessmux {

inline constexpr std::string_view kDestination = "v1.mux.cool";

enum class Status : uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;
inline constexpr uint8_t kNetworkTCP = 1;
inline constexpr uint8_t kNetworkUDP = 2;
inline constexpr size_t kMaxMetadata = 512;
// The largest data of one frame this side writes.
inline constexpr size_t kMaxFrameData = 16 * 1024 - 64;

extern const Error ErrBadFrame;        // "mux: invalid frame"
extern const Error ErrStreamReset;     // "mux: sub-stream reset"
extern const Error ErrSessionEnded;    // "mux: session ended"
extern const Error ErrTooManyStreams;  // "mux: too many sub-streams"

using GlobalId = std::array<uint8_t, 8>;

// Where a sub-stream (or one datagram) goes: an IP literal or a name, and a port.
struct Target {
  uint8_t network = kNetworkTCP;
  std::string host;
  uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

struct Frame {
  uint16_t id = 0;
  Status status = Status::Keep;
  uint8_t option = 0;
  std::optional<Target> target;
  std::optional<GlobalId> global_id;
  std::span<const uint8_t> data;  // with kOptionData
};

// Appends the frame; ErrBadFrame for a name over 255 bytes (or empty), data over 65535 bytes or
// metadata over kMaxMetadata.
Error AppendFrame(std::vector<uint8_t>& out, const Frame& frame);
// The metadata after its length field; ErrBadFrame for a short or malformed one or an unknown
// status.
Result<Frame> DecodeMetadata(std::span<const uint8_t> meta);

// Reads frames from a stream into a fixed buffer (no announced length is allocated).
class FrameReader {
 public:
  explicit FrameReader(net::Conn& conn) : conn_(conn), buf_(2 + kMaxMetadata + 2 + 65535) {}
  // The next frame, its data valid until the next call; errors::EOF_ when the stream ends
  // cleanly between frames, errors::UnexpectedEOF inside one.
  Result<Frame> Next();

 private:
  Error Fill(size_t n);
  net::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

struct Limits {
  size_t max_streams = 1024;
  size_t stream_buffer = 1 << 20;    // bytes one TCP sub-stream holds for its reader
  size_t packet_buffer = 512 << 10;  // bytes of datagrams one UDP sub-stream holds (then dropped)
  size_t session_buffer = 8 << 20;   // bytes all sub-streams hold together
  size_t write_queue = 512 << 10;    // bytes queued for the carrier before writers wait
  Duration slow_wait = std::chrono::seconds(15);  // how long a full sub-stream holds the reader
  Duration idle = std::chrono::minutes(5);        // a session without sub-streams ends after this
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// One sub-stream; handed out as a stream (TCP) or a packet flow (UDP).
class Stream;
class StreamBase;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A TCP sub-stream, or a UDP one with the target its opening named and its global id.
  using StreamHandler = std::function<void(net::ConnPtr, const Target&)>;
  using PacketHandler =
      std::function<void(net::PacketConnPtr, const Target&, const std::optional<GlobalId>&)>;

  // The serving end: reads the session from carrier in the calling task until it ends; each
  // opened sub-stream is handed to its handler in a task of its own. Returns the error that
  // ended the session (none for a clean end).
  static Error Serve(net::ConnPtr carrier, StreamHandler on_stream, PacketHandler on_packet,
                     Limits limits = {});
  // The opening end: a reader task starts at once.
  static SessionPtr Client(net::ConnPtr carrier, Limits limits = {});

  // Opens a sub-stream (client end): a TCP stream, or a UDP flow whose datagrams name their
  // own addresses (each WriteTo's), opened towards target.
  Result<net::ConnPtr> Open(const Target& target);
  Result<net::PacketConnPtr> OpenPacket(const Target& target,
                                        std::optional<GlobalId> global_id = std::nullopt);
  // Ends every sub-stream and the carrier.
  void Close();
  size_t StreamCount();

  Session(net::ConnPtr carrier, Limits limits, bool client);
  ~Session();

 private:
  friend class StreamBase;
  // Queues a frame for the carrier, waiting for room until *deadline (read under the lock) or
  // until stop() holds.
  Error Enqueue(std::vector<uint8_t> frame, const std::function<bool()>& stop,
                const TimePoint* deadline);
  // Queues a frame without waiting (the ends; never beyond twice the queue's size).
  void EnqueueNowLocked(std::vector<uint8_t> frame);
  void ForgetLocked(uint16_t id, const Stream* which);
  Error Run();  // the reader loop
  void Writer();
  Error Dispatch(const Frame& f);
  void EndAll(const Error& err);
  std::shared_ptr<Stream> Make(uint16_t id, const Target& target, bool packet);

  net::ConnPtr carrier_;
  Limits limits_;
  const bool client_;
  StreamHandler on_stream_;
  PacketHandler on_packet_;

  std::mutex mu_;
  CondVar room_;         // sub-stream buffers got room
  CondVar queue_room_;   // the write queue got room
  CondVar queue_ready_;  // the write queue has frames
  std::map<uint16_t, std::shared_ptr<Stream>> streams_;
  uint16_t next_id_ = 1;
  size_t held_ = 0;  // bytes held by all sub-streams
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;
  bool writer_done_ = false;
  bool closed_ = false;
  Error ended_;  // why the session ended, once it has
  Signal writer_exited_;
};

}  // namespace torvane::transport::vmessmux

#pragma once
// A multiplexed session over one carrier connection, and the framings that make one: smux
// (versions 1 and 2), yamux and h2mux. The client side opens streams; the server side accepts
// the streams the peer opens. One reader task per session reads the carrier and hands frames
// to the streams; it never waits on a single stream beyond the protocol's window, so a stream
// whose reader stalls holds up only itself (smux version 1, which has no per-stream window,
// stops the whole session once its shared buffer is full).
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::mux {

enum class Protocol : uint8_t { H2Mux = 0, Smux = 1, Yamux = 2 };
// "h2mux", "smux", "yamux"; an empty name is h2mux; others fail with "unknown protocol: NAME".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

class Session {
 public:
  virtual ~Session() = default;
  // A new stream toward the peer (client side).
  virtual Result<net::ConnPtr> Open(const ContextPtr& ctx) = 0;
  // The next stream the peer opened (server side); an error once the session has ended.
  virtual Result<net::ConnPtr> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  // False once the session ended, the peer asked it to go away or its stream ids ran out.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Streams one session carries at most at once; the server refuses more.
inline constexpr size_t kMaxStreamsPerSession = 1024;
// Opened streams the server holds for accepting at most; more are refused.
inline constexpr size_t kAcceptBacklog = 256;

// The tunable parts of an smux session; the defaults are the ones every other user of smux here
// speaks with.
struct SmuxConfig {
  Duration keep_alive_interval = std::chrono::seconds(10);  // a NOP frame this often
  Duration keep_alive_timeout = std::chrono::seconds(30);   // the peer's longest silence
  size_t max_frame = 32768;             // the largest data frame sent (at most 65535)
  size_t receive_buffer = 4 << 20;      // bytes buffered for the whole session (version 1)
  uint32_t stream_buffer = 256 * 1024;  // each stream's receive window (version 2)
  // Off: no keep-alive frames are sent and the peer's silence is not timed (the session lives as
  // long as its carrier).
  bool keep_alive = true;
};

// smux: version 1 or 2 on the client; 0 on the server takes the version of the client's frames.
Result<SessionPtr> NewSmuxSession(net::ConnPtr carrier, bool client, int version);
Result<SessionPtr> NewSmuxSession(net::ConnPtr carrier, bool client, int version,
                                  const SmuxConfig& config);
Result<SessionPtr> NewYamuxSession(net::ConnPtr carrier, bool client);
Result<SessionPtr> NewH2MuxSession(net::ConnPtr carrier, bool client);

// The session of that protocol (smux is version 1).
Result<SessionPtr> NewSession(Protocol protocol, net::ConnPtr carrier, bool client);

}  // namespace torvane::transport::mux

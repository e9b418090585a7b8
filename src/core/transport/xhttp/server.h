#pragma once
// The XHTTP server: an HTTP handler (over HTTP/1.1 and HTTP/2 alike) that turns the requests of
// the three client modes back into stream connections for a protocol server.
//
//   stream-one  one request: its body is the upload, its reply body the download
//   stream-up   a long download GET and one long upload request, tied by a session id
//   packet-up   a long download GET and numbered upload requests, put back in order here
//
// Memory is bounded whatever a client sends: a packet upload is read to the size limit plus one
// byte, a session buffers at most its limit of packets (an upload waits for room, which holds
// the client back), a packet whose number was delivered already is dropped, a session without
// its download is gone after 30 s, and the number of sessions waiting for their download is
// capped.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/common/http/server/http.h"
#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/xhttp/config.h"
#include "core/transport/xhttp/stream.h"

namespace torvane::transport::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  ReadCloserPtr Reader;  // a stream-up upload instead of a packet
};

// The uploads of one session, in sequence order.
class UploadQueue {
 public:
  explicit UploadQueue(size_t max_packets) : max_packets_(max_packets) {}
  // Waits while more than the limit of packets is stored. "io: read/write on closed pipe" once
  // closed, "uploadQueue.reader already exists" when a stream-up upload is set. A packet whose
  // number was already delivered is accepted and dropped.
  Error Push(Packet p);
  // The bytes of the next packets in order (or of the upload stream); the end once closed;
  // "packet queue is too large" when the next number is missing while more than the limit of
  // later packets is stored.
  net::IoResult Read(std::span<uint8_t> b);
  Error Close();
  void SetReadDeadline(TimePoint t);
  size_t Stored() const;
  // A counter of payload bytes held, shared by the queues of one handler.
  void SetBudget(std::atomic<int64_t>* budget) { budget_ = budget; }

 private:
  const size_t max_packets_;
  mutable std::mutex mu_;
  CondVar pushed_, popped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t next_seq_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool closed_ = false;
  ReadCloserPtr reader_;
  TimePoint deadline_ = kNoDeadline;
  std::atomic<int64_t>* budget_ = nullptr;
};
using UploadQueuePtr = std::shared_ptr<UploadQueue>;

// One HTTP exchange as the handler sees it, whatever the HTTP version.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const ServerRequest& Request() const = 0;
  virtual httpserver::Headers& ResponseHeader() = 0;
  // A whole reply: status, the headers set so far, and text as a plain-text body.
  virtual void Reply(int status, std::string_view text) = 0;
  // The request body up to limit bytes (over_limit when it is longer).
  virtual Result<std::string> ReadBody(size_t limit, bool& over_limit) = 0;
  // The declared body length, or -1.
  virtual int64_t ContentLength() const = 0;
  // Sends status and headers and switches to a streamed, full-duplex reply.
  virtual Error StartStream(int status) = 0;
  // After StartStream: writes and flushes.
  virtual net::IoResult Write(std::span<const uint8_t> p) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  // After StartStream: the request body as a stream.
  virtual ReadCloserPtr Body() = 0;
  // Fires when the client goes away (may never fire where the version cannot tell).
  virtual std::shared_ptr<Signal> Gone() = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual net::Addr LocalAddr() const = 0;
};

// How many sessions may wait for their download at once; more are answered 503.
inline constexpr size_t kMaxPendingSessions = 4096;
// How long a session waits for its download.
inline constexpr Duration kSessionWait = std::chrono::seconds(30);

using ConnHandler = std::function<void(net::ConnPtr conn)>;

class ServerHandler {
 public:
  struct State;
  // Computes the padding, post size, stream-up interval and buffering ranges (their errors
  // unchanged) and checks the uplink data placement.
  static Result<std::shared_ptr<ServerHandler>> New(const Config& config, ConnHandler handler);
  ~ServerHandler();

  // The prefix the handler serves (the normalised path).
  const std::string& Prefix() const;
  // Whether the request is this handler's (its path begins with the prefix).
  bool Owns(std::string_view path) const;
  // Serves one exchange; returns when it is done.
  void Serve(Exchange& ex);
  // The handlers of the two HTTP servers.
  void ServeHTTP1(httpserver::Request& req, httpserver::ResponseWriter& w);
  void ServeHTTP2(http2::ServerStream& stream);
  // Sessions alive (tests).
  size_t Sessions() const;
  // The wait for a download (tests shorten it).
  void SetSessionWait(Duration d);

 private:
  explicit ServerHandler(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

}  // namespace torvane::transport::xhttp

#pragma once
// The Sudoku multiplexer: many streams over one encrypted connection, in frames of
// type(1) | stream id(4) | length(4) | payload (at most 262144 bytes): 1 open (the target
// address), 2 data, 3 close, 4 reset (a reason). The client opens streams, the server accepts
// them. There is no flow-control window: a stream holds at most 4 MiB it received, and while a
// stream is full the session stops reading the connection until its reader makes room.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::sudoku {

inline constexpr size_t kMuxMaxPayload = 262144;
inline constexpr size_t kMuxWriteChunk = 131072;
inline constexpr size_t kMuxStreamBuffer = 4 << 20;
inline constexpr size_t kMuxAcceptQueue = 256;

class MuxSession;
class MuxStream;
using MuxSessionPtr = std::shared_ptr<MuxSession>;

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // Starts the session's read loop as a task of its own.
  static Result<MuxSessionPtr> NewClient(net::ConnPtr conn);
  static Result<MuxSessionPtr> NewServer(net::ConnPtr conn);
  ~MuxSession();

  Result<net::ConnPtr> OpenStream(std::span<const uint8_t> open_payload);
  struct Accepted {
    net::ConnPtr stream;
    std::vector<uint8_t> payload;
  };
  Result<Accepted> AcceptStream();
  Error Close();  // always succeeds
  bool IsClosed() const;

 private:
  friend class MuxStream;
  MuxSession(net::ConnPtr conn, bool server);
  void ReadLoop();
  Error SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void SendReset(uint32_t id, std::string_view reason);
  void CloseWithError(Error err);
  void Unregister(uint32_t id);
  Error CloseErr() const;

  net::ConnPtr conn_;
  const bool server_;
  std::mutex write_mu_;
  mutable std::mutex mu_;  // streams, next id, close cause, accept queue
  std::map<uint32_t, std::shared_ptr<MuxStream>> streams_;
  uint32_t next_id_ = 0;
  bool closed_ = false;
  Error close_err_;
  std::deque<Accepted> accept_;
  CondVar accept_cv_;
};

// A client of one multiplexed connection: a stream per proxied connection.
class MultiplexClient {
 public:
  // Sends the multiplex start message, then runs a session over conn.
  static Result<std::shared_ptr<MultiplexClient>> Start(net::ConnPtr conn);
  Result<net::ConnPtr> Dial(const ContextPtr& ctx, std::string_view target);
  Error Close();
  bool IsClosed() const;

 private:
  MuxSessionPtr sess_;
};

class MultiplexServer {
 public:
  // conn has already delivered the multiplex start message.
  static Result<std::shared_ptr<MultiplexServer>> Accept(net::ConnPtr conn);
  struct Stream {
    net::ConnPtr conn;
    std::string target;
  };
  Result<Stream> AcceptTCP();
  Error Close();

 private:
  MuxSessionPtr sess_;
};

}  // namespace torvane::transport::sudoku

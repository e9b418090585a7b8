#pragma once
// The server front of the HTTP tunnel modes: every connection of a tunnel-mode listener passes
// `TunnelServer::HandleConn` first. It reads the first bytes and the request head (5 s, 32 KiB at
// most) and either serves a tunnel request here (authorise, upload, download, full-duplex POST),
// answers a refused one with a short plain-text response, or hands the connection back with
// every byte it read replayed (`PreBufferedConn`), so that the Sudoku handshake or the
// listener's fallback continues on it.
//
// Sessions of the split modes ("stream" and "poll"): GET "/session" makes a session with a
// 22-character token and a half-closable pipe whose one end goes to the Sudoku server; uploads
// (POST "/api/v1/upload?token=", at most 1 MiB each) write into the other end, downloads
// (GET "/stream?token=") read from it as chunked bodies, each read flushed as one chunk, ending
// after the pull read time-out without data. Sessions idle for the session lifetime (120 s) are
// closed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/sudoku/httpmask/auth.h"

namespace torvane::transport::sudoku::httpmask {

// "stream", "poll", "auto" or "ws"; anything else is "legacy".
std::string NormalizeTunnelMode(std::string_view mode);

enum class HandleResult { kPassThrough = 0, kStartTunnel = 1, kDone = 2 };

struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> response_payload;
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap_conn;  // may be empty
  std::string user_hash;
};
struct TunnelServerEarlyHandshake {
  std::function<Result<PreparedServerEarlyHandshake>(std::span<const uint8_t>)> prepare;
};

// A connection whose early handshake ran inside the tunnel: it reports the client's user hash.
class EarlyHandshakeMeta {
 public:
  virtual ~EarlyHandshakeMeta() = default;
  virtual std::string HTTPMaskEarlyHandshakeUserHash() const = 0;
};
// The user hash of a connection that completed the early handshake.
std::optional<std::string> EarlyHandshakeUserHash(const net::Conn& c);

// Replays bytes read ahead before reading the connection; remembers them for a fallback.
class PreBufferedConn final : public net::Conn {
 public:
  PreBufferedConn(net::ConnPtr c, std::vector<uint8_t> buf, bool rejected = false)
      : c_(std::move(c)), buf_(buf), recorded_(std::move(buf)), rejected_(rejected) {}
  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  Error CloseWrite() override { return c_->CanCloseWrite() ? c_->CloseWrite() : Error(); }
  bool IsHTTPMaskRejected() const { return rejected_; }
  // Every byte read from the peer before the hand-over (empty when none).
  std::vector<uint8_t> GetBufferedAndRecorded() const { return recorded_; }
  const net::ConnPtr& Inner() const { return c_; }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  std::vector<uint8_t> recorded_;
  bool rejected_;
};
// Whether the connection is a refused tunnel request handed back.
bool IsHTTPMaskRejected(const net::Conn& c);

// One write: the status line, "Content-Type: text/plain", the length, "Connection: close" and
// the body (the reason phrase when the body is empty).
Error WriteSimpleHTTPResponse(net::Conn& w, int code, std::string_view body);

struct HttpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-case names, first occurrence wins
};

// "Upgrade: websocket" and "upgrade" among the comma-separated parts of "Connection".
bool LooksLikeWebSocketUpgrade(const HttpRequestHeader& h);

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  struct Options {
    std::string mode, path_root, auth_key;
    int64_t skew_seconds = 0;
    bool pass_through_on_reject = false;
    Duration pull_read_timeout{};  // zero: 10 s
    Duration session_ttl{};        // zero: 120 s
    std::shared_ptr<const TunnelServerEarlyHandshake> early;
  };
  static std::shared_ptr<TunnelServer> New(Options o);
  ~TunnelServer();

  struct Handled {
    HandleResult result = HandleResult::kDone;
    net::ConnPtr conn;
    Error err;
  };
  Handled HandleConn(net::ConnPtr c);

  size_t SessionCount() const;
  const std::string& Mode() const { return mode_; }

 private:
  struct Session {
    net::ConnPtr conn;
    TimePoint last_active;
    // The tunnel end stopped writing (closed or half-closed): later downloads are answered 410,
    // so that the client's reads end instead of asking again until the session is reaped.
    bool download_done = false;
  };
  struct Request;
  Handled Refuse(Request& r, int code, std::string_view body);
  Handled HandleSplit(Request& r, std::string_view mode);
  // The WebSocket mode: GET "/ws" upgraded, the early answer in "X-Sudoku-Early", binary
  // frames after the 101 answer (bytes that came with the request head are read first).
  Handled HandleWS(Request& r);
  Handled Authorize(Request& r, std::vector<uint8_t> early);
  Handled Push(Request& r, const std::string& token, bool poll);
  Handled Pull(Request& r, const std::string& token, bool poll);
  Handled FullDuplex(Request& r);
  void ReapLater(const std::string& token, Duration d);
  net::ConnPtr SessionGet(const std::string& token);
  bool SessionHas(const std::string& token) const;
  void SessionClose(const std::string& token);
  void SessionCloseWrite(const std::string& token);

  std::string mode_, path_root_;
  bool pass_through_ = false;
  TunnelAuthPtr auth_;
  Duration pull_read_timeout_, session_ttl_;
  std::shared_ptr<const TunnelServerEarlyHandshake> early_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace torvane::transport::sudoku::httpmask

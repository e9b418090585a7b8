#include "core/transport/sudoku/httpmask/client.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "core/transport/sudoku/httpmask/legacy.h"

namespace torvane::transport::sudoku::httpmask {

namespace {

constexpr size_t kMaxUploadPiece = 512 << 10;
constexpr Duration kClientRequestTimeout = std::chrono::seconds(30);

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view BodyText(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct ClientTarget {
  std::string header_host;
};

// One response being read: its status, its head's framing, and a reader over the connection.
struct TunnelResponse {
  net::ConnPtr conn;
  std::unique_ptr<HeadReader> r;
  int status = 0;
  bool chunked = false;
  std::optional<uint64_t> length;
};

class Client {
 public:
  Client(TunnelDialOptions o, std::string host)
      : o_(std::move(o)), host_(std::move(host)), auth_(TunnelAuth::New(o_.auth_key)) {}

  // Sends one request; the response head is read.
  Result<TunnelResponse> Do(std::string_view method, std::string_view path, std::string query,
                            std::string_view body, TimePoint deadline) {
    auto c = o_.dial();
    if (!c.ok()) return c.error();
    net::ConnPtr conn = *c;
    conn->SetDeadline(deadline);
    std::string req =
        Format("%s %s%s%s HTTP/1.1\r\nHost: %s\r\n", method, JoinPathRoot(o_.path_root, path),
               query.empty() ? "" : "?", query, host_);
    if (auth_)
      req += "Authorization: Bearer " + auth_->Token("stream", method, path, UnixNow()) + "\r\n";
    req += "X-Sudoku-Tunnel: stream\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    if (method == "POST")
      req +=
          Format("Content-Type: application/octet-stream\r\nContent-Length: %d\r\n", body.size());
    req += "\r\n";
    req += body;
    if (Error e = WriteFull(*conn, AsBytes(req))) {
      conn->Close();
      return e;
    }
    TunnelResponse resp{conn, std::make_unique<HeadReader>(*conn, 4096)};
    auto [status, err] = resp.r->ReadLine();
    if (err) {
      conn->Close();
      return Errorf("read response failed: %w", err);
    }
    std::string_view sl = TrimLineEnd(BodyText(status));
    if (sl.size() < 12 || !sl.starts_with("HTTP/1.")) {
      conn->Close();
      return Errorf("malformed response: %q", sl);
    }
    resp.status = std::atoi(std::string(sl.substr(9, 3)).c_str());
    for (;;) {
      auto [l, e] = resp.r->ReadLine();
      if (e) {
        conn->Close();
        return Errorf("read response failed: %w", e);
      }
      std::string_view line = TrimLineEnd(BodyText(l));
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = AsciiLower(utils::TrimSpace(line.substr(0, colon)));
      std::string_view v = utils::TrimSpace(line.substr(colon + 1));
      if (name == "transfer-encoding" && AsciiLower(v).find("chunked") != std::string::npos)
        resp.chunked = true;
      if (name == "content-length")
        resp.length = std::strtoull(std::string(v).c_str(), nullptr, 10);
    }
    return resp;
  }

  const TunnelDialOptions& Options() const { return o_; }

 private:
  TunnelDialOptions o_;
  std::string host_;
  TunnelAuthPtr auth_;
};

// Reads a whole (small) body.
Result<std::string> ReadSmallBody(TunnelResponse& r, size_t limit) {
  std::string out;
  for (;;) {
    size_t want = r.length ? std::min<uint64_t>(*r.length - out.size(), 4096) : 4096;
    if (r.length && out.size() >= *r.length) break;
    auto [b, e] = r.r->ReadSome(want);
    out.append(BodyText(b));
    if (out.size() > limit) return Error::New("response too large");
    if (e) {
      if (Is(e, errors::EOF_) && !r.length) break;
      return e;
    }
  }
  return out;
}

class StreamTunnelConn final : public net::Conn {
 public:
  StreamTunnelConn(std::shared_ptr<Client> c, std::string token)
      : client_(std::move(c)), token_(std::move(token)) {
    auto [a, b] = net::deadline::Pipe();
    feed_ = a;
    read_ = b;
  }
  ~StreamTunnelConn() override { Close(); }

  void Start() {
    auto feed = feed_;
    auto client = client_;
    std::string token = token_;
    auto closed = closed_;
    auto current = current_;
    StartTask("sudoku tunnel download", [feed, client, token, closed, current] {
      std::vector<uint8_t> buf(32 << 10);
      while (!closed->load()) {
        auto r = client->Do("GET", "/stream", "token=" + token, "", kNoDeadline);
        if (!r.ok() || r->status != 200 || !r->chunked) break;
        {
          std::lock_guard lk(current->mu);
          current->conn = r->conn;
        }
        if (closed->load()) {
          r->conn->Close();
          break;
        }
        bool ok = true;
        for (;;) {
          auto [l, e] = r->r->ReadLine();
          if (e) {
            ok = false;
            break;
          }
          uint64_t n = std::strtoull(std::string(TrimLineEnd(BodyText(l))).c_str(), nullptr, 16);
          if (n == 0) break;
          while (n > 0) {
            auto [b, re] = r->r->ReadSome(std::min<uint64_t>(n, buf.size()));
            n -= b.size();
            if (!b.empty() && WriteFull(*feed, b)) {
              ok = false;
              break;
            }
            if (re) {
              ok = false;
              break;
            }
          }
          if (!ok) break;
          (void)r->r->ReadLine();  // the chunk's line end
        }
        r->conn->Close();
        if (!ok) break;
      }
      feed->Close();
    });
  }

  IoResult Read(std::span<uint8_t> p) override { return read_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      size_t n = std::min(kMaxUploadPiece, p.size() - done);
      std::string_view body(reinterpret_cast<const char*>(p.data() + done), n);
      TimePoint d = write_deadline_.load();
      if (d == kNoDeadline) d = After(kClientRequestTimeout);
      auto r = client_->Do("POST", "/api/v1/upload", "token=" + token_, body, d);
      if (!r.ok()) return {done, Errorf("upload failed: %w", r.error())};
      int status = r->status;
      r->conn->Close();
      if (status != 200) return {done, Errorf("upload failed: status %d", status)};
      done += n;
    }
    return {done, Error()};
  }
  Error Close() override {
    if (closed_->exchange(true)) return Error();
    read_->Close();
    feed_->Close();
    {
      std::lock_guard lk(current_->mu);
      if (current_->conn) current_->conn->Close();
    }
    // Best effort: tell the server the session is over.
    auto r = client_->Do("POST", "/api/v1/upload", "token=" + token_ + "&close=1", "",
                         After(std::chrono::seconds(5)));
    if (r.ok()) r->conn->Close();
    return Error();
  }
  net::Addr LocalAddr() const override { return read_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return read_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    write_deadline_ = t;
    return read_->SetReadDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return read_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override {
    write_deadline_ = t;
    return Error();
  }

 private:
  struct Current {
    std::mutex mu;
    net::ConnPtr conn;
  };
  std::shared_ptr<Client> client_;
  std::string token_;
  net::ConnPtr feed_, read_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Current> current_ = std::make_shared<Current>();
  std::atomic<TimePoint> write_deadline_{kNoDeadline};
};

}  // namespace

Result<net::ConnPtr> DialStreamTunnel(const std::string& server_address,
                                      const TunnelDialOptions& o) {
  if (!o.dial) return Error::New("httpmask: DialContext is nil");
  if (o.tls_enabled) return Error::New("http-mask-mode stream over TLS is not supported yet");
  std::string host = o.host_override.empty() ? server_address : o.host_override;
  auto client = std::make_shared<Client>(o, host);
  auto r = client->Do("GET", "/session", "", "", After(kClientRequestTimeout));
  if (!r.ok()) return Errorf("authorize failed: %w", r.error());
  auto body = ReadSmallBody(*r, 4096);
  r->conn->Close();
  if (r->status != 200) return Errorf("authorize failed: status %d", r->status);
  if (!body.ok()) return Errorf("authorize failed: %w", body.error());
  auto ans = ParseAuthorizeResponse(*body);
  if (!ans.ok()) return ans.error();
  auto conn = std::make_shared<StreamTunnelConn>(client, ans->token);
  conn->Start();
  return conn;
}

}  // namespace torvane::transport::sudoku::httpmask

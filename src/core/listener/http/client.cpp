/*
 * Sends a proxied request into the tunnel and hands back the response head, with the body still to
 * be streamed. Client::Do takes an idle connection or dials one, writes the head, lets a separate
 * task send the body and parses the reply meanwhile. Connection, parser, task and context watch
 * then move into the Response, whose Release returns the connection to the idle list or closes it.
 * The request must outlive the body task, which refers to it, and the client must outlive its
 * responses. The idle list has no lock, so calls that touch it must not overlap.
 */
#include "core/listener/http/client.h"

#include "core/common/encoding/format.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/tls.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::http {

namespace {
constexpr size_t kMaxIdle = 100;
constexpr Duration kIdleTimeout = std::chrono::seconds(90);
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
}  // namespace

// Dropping the owning pointer, be it on expiry, eviction or a failed attempt, closes the
// connection. The reader stays with the connection because it may hold bytes already taken from
// it.
struct Upstream {
  net::ConnPtr conn;
  wire::Reader reader;
  std::string key;
  TimePoint idle_since;
  Upstream(net::ConnPtr c, std::string k) : conn(c), reader(c), key(std::move(k)) {}
  ~Upstream() { conn->Close(); }
};

// The task that sends a request body while the response is being read.
struct BodyTask {
  std::mutex mu;
  CondVar cv;
  bool done = false;
  bool complete = false;
  void Finish(bool ok) {
    std::lock_guard lk(mu);
    done = true;
    complete = ok;
    cv.notify_all();
  }
  // Returns whether the whole body was written. The done flag lets a call made after Finish return
  // at once instead of waiting for a wake-up that has passed.
  bool Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return done; });
    return complete;
  }
};

Response::~Response() { Release(false); }

net::IoResult Response::ReadBody(std::span<uint8_t> p) { return parser_->ReadBody(up_->reader, p); }

// Works once; the destructor's call does nothing after an explicit one. The context watch is
// stopped first, as its callback could otherwise close a connection that has just become idle.
void Response::Release(bool) {
  if (released_) return;
  released_ = true;
  bool watch_stopped = stop_watch_ ? stop_watch_() : true;
  if (body_task_) {
    // A body still being sent after the response has ended cannot be finished: end it.
    bool done;
    {
      std::lock_guard lk(body_task_->mu);
      done = body_task_->done;
    }
    if (!done && parser_->Done()) up_->conn->Close();
    request_body_complete = body_task_->Wait();
  }
  // Unread bytes would be taken for the start of the next response, and an unfinished request body
  // would swallow the next request head, so either rules out reuse.
  bool reusable = watch_stopped && !close && parser_->Done() && request_body_complete &&
                  up_->reader.Buffered().empty();
  if (reusable && client_) {
    client_->PutIdle(std::move(up_));
  } else {
    up_.reset();
  }
}

Client::Client(constant::TunnelPtr tunnel, net::ConnPtr source,
               std::shared_ptr<adapter::inbound::Additions> additions)
    : tunnel_(std::move(tunnel)), source_(std::move(source)), additions_(std::move(additions)) {}

Client::~Client() { CloseIdleConnections(); }

void Client::CloseIdleConnections() { idle_.clear(); }

// Drops entries idle for more than 90 seconds on the way. Entries are appended as they become
// idle, so the first match is the one that has waited longest.
std::unique_ptr<Upstream> Client::TakeIdle(const std::string& key) {
  TimePoint now = Now();
  std::unique_ptr<Upstream> found;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - (*it)->idle_since > kIdleTimeout) {
      it = idle_.erase(it);
      continue;
    }
    if (!found && (*it)->key == key) {
      found = std::move(*it);
      it = idle_.erase(it);
      continue;
    }
    ++it;
  }
  return found;
}

void Client::PutIdle(std::unique_ptr<Upstream> up) {
  // The front entry has been idle longest; dropping it at 100 entries leaves 99, and the push
  // below makes 100 again.
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  up->idle_since = Now();
  up->reader.Trim();
  idle_.push_back(std::move(up));
}

Result<std::unique_ptr<Upstream>> Client::Dial(const std::string& scheme,
                                               const std::string& address, const std::string& key) {
  auto target = transport::socks5::ParseAddr(address);
  if (target.empty())
    return transport::socks5::SocksError(transport::socks5::kErrAddressNotSupported);
  auto [local, remote] = net::deadline::Pipe();
  auto handed = adapter::inbound::NewHTTP(target, *source_, remote, *additions_);
  // The tunnel serves its end of the pipe in a separate task, so the caller can go on with the
  // handshake or request at the other end. How the tunnel's connecting went is not reported here:
  // for http, a failure shows in Do as a failed write or read.
  StartTask("http upstream", [tunnel = tunnel_, c = std::move(handed.first),
                              m = std::move(handed.second)]() mutable {
    tunnel->HandleTCPConn(std::move(c), std::move(m));
  });
  net::ConnPtr conn = local;
  if (scheme == "https") {
    // The handshake gets the host without its port: "example.com:443" gives "example.com".
    std::string name = net::SplitHostPort(address).value_or({address, ""}).first;
    auto secured = local::ClientHandshake(local, name, kTLSHandshakeTimeout);
    if (!secured.ok()) {
      local->Close();
      return secured.error();
    }
    conn = std::move(secured).value();
  }
  return std::make_unique<Upstream>(conn, key);
}

Result<std::unique_ptr<Response>> Client::Do(OutgoingRequest& req) {
  if (req.scheme != "http" && req.scheme != "https")
    return Errorf("unsupported protocol scheme %q", req.scheme);
  std::string address = req.host;
  // A host without a port gets the scheme's default. Brackets come off first because JoinHostPort
  // adds its own: "[::1]" under https becomes "::1", then "[::1]:443".
  if (!net::SplitHostPort(address).ok()) {
    std::string bare = address;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
      bare = bare.substr(1, bare.size() - 2);
    address = net::JoinHostPort(bare, req.scheme == "https" ? "443" : "80");
  }
  std::string key = req.scheme + "://" + address;
  // A message must not carry both framings, so the length goes. This has to precede RequestHead,
  // which turns the fields into text.
  if (req.chunked) {
    req.head->erase(wire::bhttp::field::content_length);
    req.head->set(wire::bhttp::field::transfer_encoding, "chunked");
  }
  std::string head = wire::RequestHead(*req.head, req.resource);
  bool announced = false;
  // The flag keeps the callback to one run when a request without a body is sent a second time.
  auto announce = [&] {
    if (!announced && req.on_body_sent) req.on_body_sent();
    announced = true;
  };

  Error last;
  // The first attempt may use an idle connection, which the peer may have closed in the meantime;
  // the second always dials, so its failure is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Upstream> up = attempt == 0 ? TakeIdle(key) : nullptr;
    bool reused = up != nullptr;
    if (!up) {
      auto dialed = Dial(req.scheme, address, key);
      if (!dialed.ok()) return dialed.error();
      up = std::move(dialed).value();
    }
    net::ConnPtr conn = up->conn;
    std::function<bool()> stop = AfterFunc(req.ctx, [conn] { conn->Close(); });
    if (Error e = conn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()}).err) {
      stop();
      last = e;
      // No body byte has been read from the client yet, so the whole request can be repeated on a
      // new connection.
      if (reused) continue;
      return e;
    }
    std::shared_ptr<BodyTask> task;
    if (req.body) {
      task = std::make_shared<BodyTask>();
      // The body is read from the client on this task's caller's behalf; the caller waits for
      // the task before it reads the client again (Response::Release or the error paths).
      StartTask("http body", [task, conn, &req]() mutable {
        std::vector<uint8_t> buf(wire::kFirstCopyChunk);
        bool ok = false;
        for (;;) {
          net::IoResult rd = req.body(buf);
          // An empty read sends no frame, since a chunk of size zero would end the body. Sizes are
          // hexadecimal: 26 bytes go out as "1a", CRLF, the data, CRLF.
          if (rd.n > 0) {
            std::string frame;
            if (req.chunked) {
              char size[24];
              int len = std::snprintf(size, sizeof size, "%zx\r\n", rd.n);
              frame.assign(size, len);
              frame.append(reinterpret_cast<char*>(buf.data()), rd.n);
              frame += "\r\n";
              if (conn->Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}).err)
                break;
            } else if (conn->Write({buf.data(), rd.n}).err) {
              break;
            }
            wire::GrowCopyBuffer(buf, rd.n);
          }
          // Checked after the data, because one read can return both the last bytes and the end.
          if (rd.err) {
            if (!Is(rd.err, errors::EOF_)) break;
            ok = !req.chunked ||
                 !conn->Write({reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5}).err;
            // This records that the client's body was read to its end, even if writing the final
            // chunk failed; the value passed to Finish tells whether it went out whole.
            req.body_complete = true;
            if (req.on_body_sent) req.on_body_sent();
            break;
          }
        }
        task->Finish(ok);
      });
    } else {
      req.body_complete = true;
      announce();
    }

    auto parser = std::make_unique<wire::Parser<false>>();
    Error read_err;
    for (;;) {
      // A reply to HEAD may announce a length but carries no body. The mark is set inside the loop
      // because each informational reply brings a new parser.
      if (req.head->method() == wire::bhttp::verb::head) parser->SkipBody();
      read_err = parser->ReadHeader(up->reader);
      if (read_err) break;
      unsigned code = parser->Message().result_int();
      if (code >= 100 && code < 200 && code != 101) {  // informational: wait for the final one
        parser = std::make_unique<wire::Parser<false>>();
        continue;
      }
      break;
    }
    if (read_err) {
      stop();
      conn->Close();
      // The task still uses req and reads from the client, so it must have ended before the caller
      // gets control back. Closing the connection first makes its next write fail.
      if (task) task->Wait();
      last = req.ctx->Err() ? req.ctx->Err() : read_err;
      // With a body task the client's bytes may already be used up and cannot be replayed, so only
      // a request without a body is retried.
      if (reused && !task && !req.ctx->Err()) continue;
      return last;
    }
    auto resp = std::make_unique<Response>();
    auto& msg = parser->Message();
    // Everything derived from the header fields is read before the move of the message base below
    // empties them.
    resp->close = !msg.keep_alive();
    resp->framing_chunked = parser->Get().chunked();
    if (auto len = parser->Get().content_length()) resp->content_length = *len;
    resp->has_body = !parser->Done();
    resp->head = std::move(msg.base());
    resp->client_ = this;
    resp->up_ = std::move(up);
    resp->parser_ = std::move(parser);
    resp->body_task_ = std::move(task);
    resp->stop_watch_ = std::move(stop);
    return resp;
  }
  return last;
}

}  // namespace torvane::listener::http

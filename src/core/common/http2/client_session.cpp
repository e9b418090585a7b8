// The HTTP/2 client connection: nghttp2 holds the framing state under mu_; the reading task
// feeds it what arrives, and whoever changed it (a new request, a received frame that needs an
// answer) writes its pending output under write_mu_.
#include "core/common/http2/client_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"

namespace torvane::http2 {
namespace {

// State of one request, shared by the RoundTrip call that waits for it and by streams_. Once it is
// listed there, its fields are touched under mu_, apart from finished.
struct Stream {
  Response res;
  size_t max_body = 0;
  Error err;
  bool done = false;
  std::shared_ptr<Signal> finished = std::make_shared<Signal>();
  // Request body not yet handed to nghttp2.
  std::vector<uint8_t> body;
  size_t body_off = 0;
};

// The result points into both strings instead of copying them, so they must outlive the submit
// call, where nghttp2 makes its own copies. RoundTrip therefore keeps even the pseudo-header names
// in locals.
nghttp2_nv Header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Session final : public ClientSession, public std::enable_shared_from_this<Session> {
 public:
  Session(net::ConnPtr conn, SessionOptions options) : conn_(std::move(conn)), options_(options) {}
  ~Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  Error Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    const int rv = nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    {
      std::lock_guard lk(mu_);
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    }
    if (auto e = Flush()) return e;
    return {};
  }

  // Needs a session already owned by a shared_ptr, so the constructor cannot do this. The task's
  // own reference keeps the session alive until ReadLoop returns.
  void StartReader() {
    StartTask("http2 client reader", [self = shared_from_this()] { self->ReadLoop(); });
  }

  Result<Response> RoundTrip(const Request& req) override {
    auto st = std::make_shared<Stream>();
    st->max_body = req.max_body;
    st->body = req.body;
    const std::string method = ":method", scheme = ":scheme", authority = ":authority",
                      path = ":path";
    std::vector<nghttp2_nv> nva = {Header(method, req.method), Header(scheme, req.scheme),
                                   Header(authority, req.authority), Header(path, req.path)};
    for (const auto& [k, v] : req.headers) nva.push_back(Header(k, v));
    int32_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (broken_) return broken_err_ ? broken_err_ : Error::New("http2: connection is closed");
      nghttp2_data_provider provider{};
      // A raw pointer: the entry in streams_ keeps the Stream alive while nghttp2 may still ask
      // ReadBody for data, and after Fail empties the map Flush no longer calls nghttp2.
      provider.source.ptr = st.get();
      provider.read_callback = &ReadBody;
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                  req.body.empty() ? nullptr : &provider, nullptr);
      if (id < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(id));
      // Listed under the same lock as the submit, because another thread's Flush may send the
      // request at once and the callbacks look the stream up by id.
      streams_[id] = st;
    }
    if (auto e = Flush()) {
      Fail(e);
      return e;
    }
    if (!st->finished->WaitUntil(req.deadline)) {
      {
        // The stream stays listed until nghttp2 reports it closed: its body source lives on.
        std::lock_guard lk(mu_);
        // The answer may have come between the wait giving up and this lock; a finished stream
        // then keeps its result and nothing is reset.
        if (!st->done) {
          st->done = true;
          st->err = errors::Timeout;
          if (!broken_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
      }
      Flush();
    }
    std::lock_guard lk(mu_);
    if (st->err) return st->err;
    return std::move(st->res);
  }

  bool Broken() const override {
    std::lock_guard lk(mu_);
    return broken_ || !nghttp2_session_check_request_allowed(session_);
  }

  size_t Active() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }

  void Close() override { Fail(Error::New("http2: connection is closed")); }

 private:
  // Writes what the session has to send; the order of frames is kept by write_mu_.
  Error Flush() {
    // Taken before the output is drained, otherwise two threads could drain in one order and write
    // in the other. The lock order is write_mu_, then mu_, so Flush must not be called with mu_
    // held.
    std::lock_guard wl(write_mu_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(mu_);
      if (broken_) return {};
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0)
          return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        // Copied, because the pointer nghttp2 hands out holds only until the next call on the
        // session.
        out.insert(out.end(), data, data + n);
      }
    }
    if (out.empty()) return {};
    conn_->SetWriteDeadline(After(std::chrono::seconds(10)));
    auto w = conn_->Write(out);
    return w.err;
  }

  // Feeds nghttp2 what arrives until the connection fails or the session is broken. With the
  // default options a connection quiet for 30 seconds is sent a PING and, if still quiet 15
  // seconds later, fails.
  void ReadLoop() {
    uint8_t buf[16384];
    bool pinged = false;
    for (;;) {
      conn_->SetReadDeadline(After(pinged ? options_.ping_timeout : options_.idle_ping));
      auto r = conn_->Read(buf);
      if (r.n == 0 && Is(r.err, errors::Timeout)) {
        // Health check: a quiet connection is asked for a PING; no answer in time ends it.
        if (pinged) {
          Fail(Error::New("http2: the server did not answer a ping"));
          return;
        }
        pinged = true;
        {
          std::lock_guard lk(mu_);
          if (broken_) return;
          nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        }
        if (auto e = Flush()) {
          Fail(e);
          return;
        }
        continue;
      }
      if (r.n > 0) {
        pinged = false;
        Error e;
        {
          std::lock_guard lk(mu_);
          if (broken_) return;
          // Runs OnHeader, OnData and OnStreamClose on this thread with mu_ held, so they use
          // streams_ directly and would deadlock if they locked it.
          const ssize_t used = nghttp2_session_mem_recv(session_, buf, r.n);
          if (used < 0)
            e = Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used)));
        }
        if (!e) e = Flush();
        if (e) {
          Fail(e);
          return;
        }
        std::lock_guard lk(mu_);
        if (!nghttp2_session_want_read(session_) && streams_.empty()) {
          broken_ = true;
          broken_err_ = Error::New("http2: the server ended the connection");
        }
      }
      if (r.err) {
        Fail(Is(r.err, errors::EOF_) ? Error::New("http2: the server closed the connection")
                                     : r.err);
        return;
      }
    }
  }

  // Ends every open stream with err and closes the connection.
  void Fail(const Error& err) {
    std::map<int32_t, std::shared_ptr<Stream>> open;
    {
      std::lock_guard lk(mu_);
      if (!broken_) {
        broken_ = true;
        broken_err_ = err;
      }
      open.swap(streams_);
      for (auto& [id, st] : open) {
        st->done = true;
        if (!st->err) st->err = err;
      }
    }
    conn_->Close();
    for (auto& [id, st] : open) st->finished->Fire();
  }

  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Keeps only :status, since Response carries no header fields. An interim 103 is overwritten by
  // the final 200, as the number is parsed from zero each time.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      for (size_t i = 0; i < valuelen && i < 3; ++i) {
        if (value[i] < '0' || value[i] > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        status = status * 10 + (value[i] - '0');
      }
      st->res.status = status;
    }
    return 0;
  }

  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Session*>(user);
    auto st = self->Find(id);
    // Data still arriving after a timeout or an exceeded limit is dropped; returning 0 matters, as
    // an error from here would end the whole session.
    if (!st || st->err) return 0;
    // A body of exactly max_body bytes passes. With a limit of 65535 and 65000 bytes held, a chunk
    // of 1000 makes 66000 and resets the stream; the caller wakes when OnStreamClose follows.
    if (st->res.body.size() + len > st->max_body) {
      st->err = Error::New("body too large");
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->res.body.insert(st->res.body.end(), data, data + len);
    return 0;
  }

  // nghttp2 calls this while receiving and also while sending, for instance once a reset has gone
  // out, in both cases under mu_. Until then a timed-out request still counts in Active().
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    st->done = true;
    if (!st->err && st->res.status == 0)
      st->err = Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(code));
    st->finished->Fire();
    return 0;
  }

  // Called during Flush, with mu_ held. For a body of 40000 bytes and a length of 16384 it gives
  // 16384, 16384 and 7232 bytes; the last piece carries the end flag, so no empty frame has to
  // follow.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, st->body.size() - st->body_off);
    std::copy_n(st->body.data() + st->body_off, n, buf);
    st->body_off += n;
    if (st->body_off == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  net::ConnPtr conn_;
  const SessionOptions options_;
  mutable std::mutex mu_;  // session_, streams_, broken_; never held across I/O
  Mutex write_mu_;         // held across a write to conn_, so frames go out in order
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool broken_ = false;
  Error broken_err_;
};

}  // namespace

// Init comes first, so that session_ exists and the preface is written before the reader starts.
// The session gets a copy of conn, which leaves one here to close when Init fails.
Result<ClientSessionPtr> NewClientSession(net::ConnPtr conn, SessionOptions options) {
  auto s = std::make_shared<Session>(conn, options);
  if (auto e = s->Init()) {
    conn->Close();
    return e;
  }
  s->StartReader();
  return ClientSessionPtr(s);
}

}  // namespace torvane::http2

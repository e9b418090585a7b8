// Both ends of full-duplex HTTP/2. nghttp2 holds the framing state under mu_; the reading task
// feeds it what arrives, the writing task sends what it has to send whenever someone marks the
// connection as having output (a new stream, a body write, returned credit, a received frame
// that needs an answer). Bodies never call back into the session while mu_ is held: failures
// of bodies found under the lock are carried out after it is released.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/common/http2/session.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"

namespace torvane::http2 {

// Names are compared byte for byte; those received over HTTP/2 are in lower case, so ask for them
// that way. The first of several equal names wins, and a missing field cannot be told from an
// empty one.
std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

namespace {

const Error ErrConnClosed = Error::Sentinel("http2: connection is closed");

// The largest DATA frame sent, and the largest frame a peer may send us: four times the
// protocol's default, so that a bulk stream costs a quarter of the frames, wake-ups and locks.
constexpr uint32_t kMaxDataFrame = 64 * 1024;
// The bytes handed to the connection in one write at most (past one full DATA frame). Larger
// batches made the TLS layer below take fresh pages for every write.
constexpr size_t kWriteBatch = 64 * 1024;
// What a server stream's answer may queue before its writer waits for the peer's window.
constexpr size_t kSendQueue = 256 * 1024;

// The result only points into name and value, so both must outlive the submit call it is passed
// to; with no NO_COPY flag set, nghttp2 makes its own copy there. The const_cast serves the C
// signature.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

Error NgError(int code) { return Error::New(std::string("http2: ") + nghttp2_strerror(code)); }

// HTTP/2 requires field names in lower case. Only ASCII letters change, whatever the locale:
// "Content-Type" becomes "content-type".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The state of one stream, shared by the session's map, the stream object given out and a server's
// handler task. nghttp2 holds a bare pointer to it as the data source, so the entry in streams_ is
// what keeps it alive while output may still be read.
struct StreamState {
  int32_t id = -1;
  RequestHead req;
  ResponseHead res;
  // Adds up over all header blocks of the stream, so interim responses and trailers count against
  // the same limit as the head.
  size_t header_bytes = 0;
  std::shared_ptr<Body> in;   // what the peer sends
  std::shared_ptr<Body> out;  // what we send; none for a client request without body
  // Client: the response head or the failure. Server: the stream closed.
  std::shared_ptr<Signal> head = std::make_shared<Signal>();
  bool head_done = false;
  Error err;
  bool closed = false;
  // Set once the peer's END_STREAM was received. The incoming body is then complete, and a later
  // close of the stream must not fail it.
  bool remote_ended = false;
  bool responded = false;        // server
  bool handler_done = false;     // server
  bool out_ended = false;        // our END_STREAM went out
  bool reset_after_end = false;  // reset once our END_STREAM went out (the reader left)
  Fields trailers;
};

class DuplexSession;

// Must be owned by a shared_ptr, since the tasks and stream objects take references to it. Init
// comes first, then Start, then streams. Once Fail has set broken_, the nghttp2 session is not
// entered again until the destructor frees it; every method that would use it checks the flag
// under mu_ first.
class DuplexSession final : public ClientConnection,
                            public std::enable_shared_from_this<DuplexSession> {
 public:
  // local_ and remote_ are read through conn_, which is declared before them and so is already
  // set; the parameter conn has been moved from by then.
  DuplexSession(net::ConnPtr conn, DuplexOptions options, bool server, ServerHandler handler)
      : conn_(std::move(conn)),
        options_(options),
        server_(server),
        handler_(std::move(handler)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()) {}
  // session_ is still null if Init failed before creating it. The tasks hold strong references, so
  // neither loop can be running here.
  ~DuplexSession() override {
    if (session_) nghttp2_session_del(session_);
  }

  Error Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &OnFrameSend);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, &DataLength);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return Error::New("http2: out of memory");
    }
    // Credit goes back to the peer only through nghttp2_session_consume, when a reader takes bytes
    // or OnData drops them. A slow reader thus holds its sender back instead of letting the body
    // grow.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_reserved_remote_streams(opt, 0);
    const int rv = server_ ? nghttp2_session_server_new2(&session_, cb, this, opt)
                           : nghttp2_session_client_new2(&session_, cb, this, opt);
    // The new session has copied the callbacks and options, so both are freed before rv is looked
    // at, on success and failure alike.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return NgError(rv);
    std::vector<nghttp2_settings_entry> settings = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_bytes)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxDataFrame}};
    // The client's settings carry the push switch (a server has none to honour); the server's
    // may allow extended CONNECT.
    if (!server_) settings.insert(settings.begin(), {NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    if (server_ && options_.enable_connect_protocol)
      settings.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
    std::lock_guard lk(mu_);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The window size in SETTINGS covers streams only; the window of the whole connection, stream
    // 0 here, has to be raised on its own.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(options_.connection_window));
    // No task waits on cv_ yet. The flag alone makes the first pass of WriteLoop send the settings
    // without waiting.
    want_write_ = true;
    return {};
  }

  // Starts the writing task (and, for a client, the reading task).
  Error Start() {
    // Each task keeps the session alive until its loop returns, which happens after Fail. A server
    // gets no reading task here, because ServeConn runs ReadLoop on its caller's task.
    auto self = shared_from_this();
    if (Error e = TryStartTask("http2 writer", [self] { self->WriteLoop(); })) return e;
    if (!server_) {
      if (Error e = TryStartTask("http2 client reader", [self] { self->ReadLoop({}); })) {
        Fail(e);
        return e;
      }
    }
    return {};
  }

  // --- client ---
  Result<ClientStreamPtr> Open(const RequestHead& head, std::shared_ptr<Body> body) override;
  // Also true while the connection still works but may open no more streams, as after the peer's
  // GOAWAY; streams already open go on.
  bool Broken() const override {
    std::lock_guard lk(mu_);
    return broken_ || !nghttp2_session_check_request_allowed(session_);
  }
  size_t Active() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  void Close() override { Fail(ErrConnClosed); }

  // --- both ---
  void ReadLoop(std::span<const uint8_t> already_read);

  // Resets a stream unless it is closed; its bodies fail with err.
  void Reset(const std::shared_ptr<StreamState>& st, const Error& err) {
    {
      std::lock_guard lk(mu_);
      // The check and the submit share one lock, so a stream that closes meanwhile is not reset
      // twice. The entry stays in streams_ until nghttp2 closes the stream and OnStreamClose
      // removes it.
      if (!st->closed && !broken_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        KickLocked();
      }
      if (!st->err) st->err = err;
    }
    // The bodies are failed after the lock is released: their hooks take mu_, which is not
    // recursive.
    FailBody(st, st->in, err);
    if (st->out) st->out->Fail(err);
    st->head->Fire();
  }

  // Server: the handler is done with st.
  void Finish(const std::shared_ptr<StreamState>& st) {
    bool respond_500 = false;
    {
      // Decides under the lock but answers outside it, since RespondTo locks mu_ itself. A handler
      // that returned without answering gives the client a 500 with an empty body.
      std::lock_guard lk(mu_);
      st->handler_done = true;
      respond_500 = !st->responded && !st->closed && !broken_;
    }
    if (respond_500) RespondTo(st, 500, {});
    // Lets ReadOut report the end of the answer once the queue is drained. If END_STREAM has yet
    // to go out, handler_done makes OnFrameSend do the reset that the check below would have done.
    st->out->CloseWrite();
    std::lock_guard lk(mu_);
    // An answer already sent while the request goes on: nothing more is read of it.
    if (!st->closed && !broken_ && st->out_ended && !st->remote_ended) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
      KickLocked();
    }
  }

  // The reader has left: once our END_STREAM has gone out the stream is reset, unless the
  // peer ended its side too.
  void ResetWhenSent(const std::shared_ptr<StreamState>& st) {
    std::lock_guard lk(mu_);
    if (st->closed || broken_) return;
    // The flag is set before out_ended is tested, both under mu_, so exactly one side acts: this
    // method if END_STREAM is already out, OnFrameSend if it goes out later.
    st->reset_after_end = true;
    if (st->out_ended && !st->remote_ended) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      KickLocked();
    }
  }

  // Only one answer is accepted per stream; a second call gets an error and sends nothing. The
  // call just queues the head, and the writing task sends it, followed by what ReadOut takes from
  // st->out.
  Error RespondTo(const std::shared_ptr<StreamState>& st, int status, const Fields& fields) {
    std::lock_guard lk(mu_);
    if (broken_) return broken_err_;
    if (st->closed) return st->err ? st->err : Error::New("http2: stream closed");
    if (st->responded) return Error::New("http2: response already sent");
    st->responded = true;
    const std::string status_name = ":status", status_text = std::to_string(status);
    // The lowered names must stay in place until the submit, because nva points into them; hence
    // the whole vector is filled before the first Nv is made.
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(Lower(f.first));
    // Pseudo-header fields such as ":status" have to come before all ordinary ones.
    std::vector<nghttp2_nv> nva{Nv(status_name, status_text)};
    for (size_t i = 0; i < fields.size(); ++i) nva.push_back(Nv(names[i], fields[i].second));
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &ReadOut;
    const int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &provider);
    if (rv != 0) return NgError(rv);
    KickLocked();
    return {};
  }

  // Has to be called before the answer's body is closed: ReadOut looks at the trailers once, when
  // it meets the end of the body.
  void SetTrailers(const std::shared_ptr<StreamState>& st, Fields fields) {
    std::lock_guard lk(mu_);
    for (auto& f : fields) f.first = Lower(f.first);
    st->trailers = std::move(fields);
  }

  std::shared_ptr<StreamState> NewStream(std::shared_ptr<Body> out) {
    auto st = std::make_shared<StreamState>();
    // The queue is as large as the window announced in Init, so it has room for all that a peer
    // may send before credit is returned.
    st->in = std::make_shared<Body>(options_.stream_window);
    st->out = std::move(out);
    return st;
  }

  // Hooks the bodies of st to the session (after st->id is known).
  void Attach(const std::shared_ptr<StreamState>& st) {
    // The hooks hold only a weak reference. A strong one would close a ring from session to stream
    // to body and back, and a body that outlives the session finds it gone and does nothing.
    std::weak_ptr<DuplexSession> weak = weak_from_this();
    const int32_t id = st->id;
    st->in->SetOnConsumed([weak, id](size_t n) {
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->mu_);
        if (s->broken_) return;
        // Credits the stream and the connection together. For a stream that has already closed the
        // connection's share still counts, so the other streams do not run short.
        nghttp2_session_consume(s->session_, id, n);
        // A window update is due only once half a window was taken.
        if (nghttp2_session_want_write(s->session_)) s->KickLocked();
      }
    });
    if (st->out)
      st->out->SetOnData([weak, id] {
        if (auto s = weak.lock()) {
          std::lock_guard lk(s->mu_);
          if (s->broken_) return;
          // A stream whose body had nothing to give was deferred by ReadOut, and nghttp2 does not
          // ask it again until it is resumed here. Closed streams are no longer in the map and are
          // skipped.
          if (s->streams_.count(id) != 0) nghttp2_session_resume_data(s->session_, id);
          s->KickLocked();
        }
      });
  }

  void FailBody(const std::shared_ptr<StreamState>&, const std::shared_ptr<Body>& body,
                const Error& err) {
    body->Fail(err);
  }

  // Ends every stream with err and closes the connection.
  void Fail(const Error& err) {
    std::map<int32_t, std::shared_ptr<StreamState>> open;
    {
      std::lock_guard lk(mu_);
      if (!broken_) {
        broken_ = true;
        broken_err_ = err;
      }
      // Emptied in the same locked step that sets broken_, so Open cannot add a stream that would
      // miss its failure. The local map keeps the streams alive for the loop after the lock.
      open.swap(streams_);
      for (auto& [id, st] : open) {
        st->closed = true;
        if (!st->err) st->err = err;
      }
      cv_.notify_all();
    }
    // Closing the connection ends a Read or Write the loops may be blocked in; the notify above
    // reaches a writer waiting for output.
    conn_->Close();
    for (auto& [id, st] : open) {
      st->in->Fail(st->err);
      if (st->out) st->out->Fail(st->err);
      st->head->Fire();
    }
  }

  bool IsBroken() const {
    std::lock_guard lk(mu_);
    return broken_;
  }

  // Call with mu_ held. Setting the flag matters as much as the notify: a writer busy with I/O is
  // not waiting, and sees the flag on its next pass.
  void KickLocked() {
    want_write_ = true;
    cv_.notify_all();
  }

  // Bodies to fail once mu_ is released.
  void DeferFail(std::shared_ptr<Body> body, Error err) {
    deferred_.emplace_back(std::move(body), std::move(err));
  }
  void RunDeferred(std::vector<std::pair<std::shared_ptr<Body>, Error>>& list) {
    for (auto& [b, e] : list) b->Fail(e);
    list.clear();
  }

 private:
  friend class ClientStreamImpl;
  friend class ServerStreamImpl;

  void WriteLoop();
  void StartHandler(const std::shared_ptr<StreamState>& st);

  // Call with mu_ held. Null means the stream has closed or was never entered, and the callbacks
  // then ignore the frame.
  std::shared_ptr<StreamState> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Runs before the fields of a request are decoded, so that OnHeader finds an entry to fill. A
  // client enters its streams in Open instead.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    if (!self->server_ || frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    // The answer's queue keeps its own size: a peer that grants no window holds at most this
    // much of each stream's answer here.
    auto st = self->NewStream(std::make_shared<Body>(kSendQueue));
    st->id = frame->hd.stream_id;
    self->streams_[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    // This return value makes nghttp2 reset the one stream; the connection and its other streams
    // go on.
    if (st->header_bytes > self->options_.max_header_bytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (self->server_) {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
      if (n == ":method")
        st->req.method = std::move(v);
      else if (n == ":scheme")
        st->req.scheme = std::move(v);
      else if (n == ":authority")
        st->req.authority = std::move(v);
      else if (n == ":path")
        st->req.path = std::move(v);
      else if (n == ":protocol")
        st->req.protocol = std::move(v);
      else if (!n.empty() && n[0] != ':')
        st->req.fields.emplace_back(std::string(n), std::move(v));
      return 0;
    }
    // The final head after an interim response also arrives in the HCAT_HEADERS category, so the
    // category alone does not mean trailers; head_done tells them apart.
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && st->head_done) return 0;  // trailers
    if (n == ":status") {
      int status = 0;
      if (v.size() != 3) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      for (char c : v) {
        if (c < '0' || c > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        status = status * 10 + (c - '0');
      }
      st->res.status = status;
      // An interim response fills the same head. Clearing at each ":status" keeps its fields out
      // of the final one: after 103 and then 200, only the fields of the 200 remain.
      st->res.fields.clear();
    } else if (!n.empty() && n[0] != ':') {
      st->res.fields.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // The request head is complete only now, not in OnBeginHeaders. The handler is started
        // after the lock by AfterLock, since StartHandler and a failed start both take mu_.
        self->started_.push_back(st);
      } else if (!self->server_ && !st->head_done && st->res.status >= 200) {
        st->head_done = true;
        st->head->Fire();
      }
    }
    // Stands after the head check, so a response of headers alone counts as answered before its
    // end is seen. A client whose peer ends the stream with no final head gets an error instead.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->remote_ended = true;
      st->in->CloseWrite();
      if (!self->server_ && !st->head_done) {
        st->err = Error::New("http2: stream ended without a response");
        st->head->Fire();
      }
    }
    return 0;
  }

  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    auto st = self->Find(id);
    // Nobody will read these bytes, so their credit is returned at once; otherwise an abandoned
    // stream would use up the window shared by the whole connection.
    if (!st || st->in->Failed()) {
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    st->in->Push({data, len});
    return 0;
  }

  // nghttp2 calls this with mu_ held by the loop that entered it, so the bodies are only noted
  // here and failed in AfterLock. The signal fires for both ends: a client waiting for a head
  // wakes, and a server's handler learns that the stream is gone.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    st->closed = true;
    if (!st->err && code != NGHTTP2_NO_ERROR)
      st->err = Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(code));
    if (!st->err && !self->server_ && !st->head_done)
      st->err = Error::New("http2: stream closed without a response");
    const Error err = st->err ? st->err : Error::New("http2: stream closed");
    // A body that arrived whole stays readable after the close; only one cut short is failed. With
    // code NO_ERROR st->err may stay empty, and the bodies then get the plain "stream closed".
    if (!st->remote_ended) self->deferred_in_.emplace_back(st, err);
    if (st->out) self->DeferFail(st->out, err);
    st->head->Fire();
    return 0;
  }

  // Sees the end of our side whether it went out on DATA or on a trailers HEADERS frame. If nobody
  // reads the peer's side any more, the stream is reset now, after the answer or request was sent
  // in full.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    st->out_ended = true;
    if ((st->handler_done || st->reset_after_end) && !st->remote_ended)
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id,
                                self->server_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    return 0;
  }

  // DATA frames as large as the peer accepts and the windows allow, up to kMaxDataFrame.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                            int32_t stream_window, uint32_t remote_max_frame, void*) {
    // With a session window of 1000000, a stream window of 200000 and a peer limit of 16384, the
    // frame is 16384 bytes; a peer limit of 1 MiB gives 65536, our own cap. The result is kept at
    // 1 or more because nghttp2 takes zero or less as a failure.
    const int64_t n = std::min<int64_t>(
        {session_window, stream_window, static_cast<int64_t>(remote_max_frame), kMaxDataFrame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // Called by nghttp2 from WriteLoop with mu_ held, so it must not block. An empty queue defers
  // the stream until the OnData hook resumes it, and a failed body resets the stream.
  static ssize_t ReadOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<DuplexSession*>(user);
    auto* st = static_cast<StreamState*>(source->ptr);
    Body::Take t = st->out->TryRead({buf, length});
    if (t.err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (t.wait) return NGHTTP2_ERR_DEFERRED;
    if (t.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (self->server_ && !st->trailers.empty()) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [k, v] : st->trailers) nva.push_back(Nv(k, v));
        // With trailers the DATA frame must not carry END_STREAM, as the HEADERS frame queued here
        // does. If queuing fails, the flag stays off and the DATA frame ends the stream.
        if (nghttp2_submit_trailer(s, id, nva.data(), nva.size()) == 0)
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(t.n);
  }

 public:
  // Carries out what callbacks left for after the lock; call with mu_ released.
  void AfterLock(std::vector<std::pair<std::shared_ptr<Body>, Error>>& bodies,
                 std::vector<std::pair<std::shared_ptr<StreamState>, Error>>& ins,
                 std::vector<std::shared_ptr<StreamState>>& started) {
    // Bodies are failed before new handlers start. The lists are cleared, not freed, and go back
    // empty in the next TakeDeferred, which swaps them with the session's.
    RunDeferred(bodies);
    for (auto& [st, e] : ins) FailBody(st, st->in, e);
    ins.clear();
    for (auto& st : started) StartHandler(st);
    started.clear();
  }
  // Call with mu_ held and the three lists empty, as their old contents would be put back into the
  // session. Either loop may collect what the other's callbacks left.
  void TakeDeferred(std::vector<std::pair<std::shared_ptr<Body>, Error>>& bodies,
                    std::vector<std::pair<std::shared_ptr<StreamState>, Error>>& ins,
                    std::vector<std::shared_ptr<StreamState>>& started) {
    bodies.swap(deferred_);
    ins.swap(deferred_in_);
    started.swap(started_);
  }

  net::ConnPtr conn_;
  const DuplexOptions options_;
  const bool server_;
  ServerHandler handler_;
  const net::Addr local_, remote_;
  mutable std::mutex mu_;  // everything below; never held across I/O or a body call
  CondVar cv_;             // the writing task waits here for output
  nghttp2_session* session_ = nullptr;
  // Streams known to nghttp2 and not yet closed. OnStreamClose removes one, Fail removes all of
  // them.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  bool want_write_ = false;
  bool broken_ = false;
  Error broken_err_;
  std::vector<std::pair<std::shared_ptr<Body>, Error>> deferred_;
  std::vector<std::pair<std::shared_ptr<StreamState>, Error>> deferred_in_;
  std::vector<std::shared_ptr<StreamState>> started_;
};

class ClientStreamImpl final : public ClientStream {
 public:
  ClientStreamImpl(std::shared_ptr<DuplexSession> s, std::shared_ptr<StreamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  // Dropping the stream object without Finish gives the exchange up and resets the stream; after
  // Finish the stream is left to end in order.
  ~ClientStreamImpl() override {
    if (!finished_) Cancel();
  }

  Result<ResponseHead> WaitResponse(const ContextPtr& ctx) override {
    const auto& done = ctx->Done();
    // The context fires the same signal as the response does, so one wait covers both. The wake-up
    // does not tell the cause, which is why the state is read again under the lock.
    auto sub = done->OnFire([h = st_->head] { h->Fire(); });
    st_->head->Wait();
    done->Unsubscribe(sub);
    Error err;
    {
      std::lock_guard lk(s_->mu_);
      // Looked at first: a head that has arrived is returned even if the context ended at the same
      // moment.
      if (st_->head_done) return st_->res;
      err = st_->err;
    }
    if (!err) {
      err = ctx->Err() ? ctx->Err() : Error::New("http2: stream closed without a response");
      s_->Reset(st_, err);
    }
    return err;
  }
  const std::shared_ptr<Body>& ResponseBody() const override { return st_->in; }
  // Ends the request in order but drops the rest of the response. The failed incoming body makes
  // OnData discard later bytes, and the reset waits until the request body has gone out.
  void Finish() override {
    finished_ = true;
    if (st_->out) st_->out->CloseWrite();
    s_->FailBody(st_, st_->in, errors::NetClosing);
    s_->ResetWhenSent(st_);
  }
  void Cancel() override {
    bool open = false;
    {
      std::lock_guard lk(s_->mu_);
      open = !st_->closed;
    }
    if (open) s_->Reset(st_, errors::NetClosing);
  }

 private:
  std::shared_ptr<DuplexSession> s_;
  std::shared_ptr<StreamState> st_;
  std::atomic<bool> finished_{false};
};

class ServerStreamImpl final : public ServerStream {
 public:
  ServerStreamImpl(std::shared_ptr<DuplexSession> s, std::shared_ptr<StreamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  const RequestHead& Request() const override { return st_->req; }
  net::Addr RemoteAddr() const override { return s_->remote_; }
  net::Addr LocalAddr() const override { return s_->local_; }
  const std::shared_ptr<Body>& RequestBody() const override { return st_->in; }
  Error Respond(int status, const Fields& fields) override {
    return s_->RespondTo(st_, status, fields);
  }
  const std::shared_ptr<Body>& ResponseBody() const override { return st_->out; }
  void SetTrailers(Fields fields) override { s_->SetTrailers(st_, std::move(fields)); }
  // On the server the head signal is fired by a reset, a close or a failure of the connection and
  // by nothing else, so it can stand for the end of the stream.
  std::shared_ptr<Signal> Closed() const override { return st_->head; }

 private:
  std::shared_ptr<DuplexSession> s_;
  std::shared_ptr<StreamState> st_;
};

// Returns once the request is queued, without waiting for it to be sent or answered. A null body
// makes the request end with its headers.
Result<ClientStreamPtr> DuplexSession::Open(const RequestHead& head, std::shared_ptr<Body> body) {
  auto st = NewStream(std::move(body));
  st->req = head;
  const std::string method = ":method", scheme = ":scheme", authority = ":authority",
                    path = ":path", protocol = ":protocol";
  std::vector<std::string> names;
  names.reserve(head.fields.size());
  for (const auto& f : head.fields) names.push_back(Lower(f.first));
  std::vector<nghttp2_nv> nva;
  nva.push_back(Nv(method, head.method));
  // A classic CONNECT (no ":protocol") carries the method and the authority only.
  const bool classic_connect = head.method == "CONNECT" && head.protocol.empty();
  if (!classic_connect) nva.push_back(Nv(scheme, head.scheme));
  nva.push_back(Nv(authority, head.authority));
  if (!classic_connect) nva.push_back(Nv(path, head.path));
  if (!head.protocol.empty()) nva.push_back(Nv(protocol, head.protocol));
  for (size_t i = 0; i < head.fields.size(); ++i)
    nva.push_back(Nv(names[i], head.fields[i].second));
  {
    std::lock_guard lk(mu_);
    if (broken_) return broken_err_;
    if (!nghttp2_session_check_request_allowed(session_))
      return Error::New("http2: the connection takes no new stream");
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &ReadOut;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              st->out ? &provider : nullptr, nullptr);
    if (id < 0) return NgError(id);
    st->id = id;
    // Entered under the same lock as the submit, so the writing task cannot send the request, nor
    // a response arrive, before the stream can be found.
    streams_[id] = st;
    KickLocked();
  }
  // Waits until the id is known and the lock is released. In between, the writer may have found
  // the body empty and deferred it, which is what the resume below undoes.
  Attach(st);
  {
    // Bytes written before the hooks were in place are picked up now.
    std::lock_guard lk(mu_);
    if (!broken_ && st->out && streams_.count(st->id) != 0) {
      nghttp2_session_resume_data(session_, st->id);
      KickLocked();
    }
  }
  return ClientStreamPtr(std::make_shared<ClientStreamImpl>(shared_from_this(), st));
}

// The hooks are in place before the handler can read or write. If no task can be started, the
// stream is reset so that the client does not wait for an answer.
void DuplexSession::StartHandler(const std::shared_ptr<StreamState>& st) {
  Attach(st);
  auto impl = std::make_shared<ServerStreamImpl>(shared_from_this(), st);
  auto self = shared_from_this();
  Error e = TryStartTask("http2 handler", [self, impl, st] {
    // Finish runs from a destructor, so each way out of the handler ends the answer; it refers to
    // st, which the task's closure holds.
    struct Done {
      DuplexSession& s;
      const std::shared_ptr<StreamState>& st;
      ~Done() { s.Finish(st); }
    } done{*self, st};
    self->handler_(*impl);
  });
  if (e) Reset(st, e);
}

// Collects output under the lock and writes it without the lock, so a slow peer does not stop the
// reading task or the handlers. A pass with nothing to send simply goes back to waiting.
void DuplexSession::WriteLoop() {
  std::vector<uint8_t> out;
  std::vector<std::pair<std::shared_ptr<Body>, Error>> bodies;
  std::vector<std::pair<std::shared_ptr<StreamState>, Error>> ins;
  std::vector<std::shared_ptr<StreamState>> started;
  for (;;) {
    out.clear();
    Error err;
    bool finished = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return want_write_ || broken_; });
      if (broken_) return;
      // Cleared before draining, under the lock. A kick that comes during the write below sets it
      // again, so its output is not left behind.
      want_write_ = false;
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          err = NgError(static_cast<int>(n));
          break;
        }
        if (n == 0) break;
        // The memory nghttp2 returns is valid only until its next call, so each piece is copied
        // before the next is asked for.
        out.insert(out.end(), data, data + n);
        if (out.size() >= kWriteBatch) {
          // More may be pending, so the next pass must not wait. The size is tested after adding:
          // a batch just under 65536 bytes can still grow by a whole frame.
          want_write_ = true;
          break;
        }
      }
      // Taken before the write but acted on after it, so that last frames such as a GOAWAY still
      // go out before the connection is closed.
      finished = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
      TakeDeferred(bodies, ins, started);
    }
    AfterLock(bodies, ins, started);
    if (err) {
      Fail(err);
      return;
    }
    if (!out.empty()) {
      conn_->SetWriteDeadline(After(options_.write_timeout));
      net::IoResult w = conn_->Write(out);
      if (w.err) {
        Fail(w.err);
        return;
      }
    }
    if (finished) {
      Fail(Error::New("http2: the connection ended"));
      return;
    }
  }
}

// Blocks until the connection has failed or ended. For a server, already_read must hold the client
// preface if it was taken off the connection before, because nghttp2 expects to see it first.
void DuplexSession::ReadLoop(std::span<const uint8_t> already_read) {
  std::vector<std::pair<std::shared_ptr<Body>, Error>> bodies;
  std::vector<std::pair<std::shared_ptr<StreamState>, Error>> ins;
  std::vector<std::shared_ptr<StreamState>> started;
  auto feed = [&](std::span<const uint8_t> data) -> Error {
    Error e;
    {
      std::lock_guard lk(mu_);
      if (broken_) return broken_err_;
      // Runs the receive callbacks, which rely on mu_ being held here. What they put off is
      // collected in the same locked step and carried out after it.
      const ssize_t used = nghttp2_session_mem_recv(session_, data.data(), data.size());
      if (used < 0) e = NgError(static_cast<int>(used));
      // The writer wakes only for frames to send (answers, window updates), not per read.
      if (e || nghttp2_session_want_write(session_)) KickLocked();
      TakeDeferred(bodies, ins, started);
    }
    AfterLock(bodies, ins, started);
    return e;
  };
  if (!already_read.empty()) {
    if (Error e = feed(already_read)) {
      Fail(e);
      return;
    }
  }
  std::vector<uint8_t> buf(64 * 1024);
  bool pinged = false;
  for (;;) {
    // A wait of zero or less means no deadline. For a client with an idle_ping of 30 s and a
    // ping_timeout of 10 s, a silent server is given up after 40 s.
    const Duration wait =
        server_ ? options_.idle_timeout : (pinged ? options_.ping_timeout : options_.idle_ping);
    conn_->SetReadDeadline(wait > Duration::zero() ? After(wait) : kNoDeadline);
    net::IoResult r = conn_->Read(buf);
    if (r.n == 0 && r.err && r.err.Timeout()) {
      if (server_) {
        // Silence is allowed while a request is still being handled; only a connection without
        // streams is closed as idle.
        if (Active() == 0) {
          Fail(Error::New("http2: idle connection closed"));
          return;
        }
        continue;
      }
      if (pinged) {
        Fail(Error::New("http2: the server did not answer a ping"));
        return;
      }
      pinged = true;
      std::lock_guard lk(mu_);
      if (broken_) return;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      KickLocked();
      continue;
    }
    if (r.n > 0) {
      // Whatever arrives proves the peer is alive, so the flag falls on the first bytes and not
      // just on the ping's answer.
      pinged = false;
      if (Error e = feed(std::span<const uint8_t>(buf).first(r.n))) {
        Fail(e);
        return;
      }
    }
    // Checked after the bytes are fed, so data that came together with the end of the connection
    // is not lost.
    if (r.err) {
      Fail(Is(r.err, errors::EOF_) ? Error::New("http2: the peer closed the connection") : r.err);
      return;
    }
  }
}

}  // namespace

Result<ClientConnectionPtr> NewClientConnection(net::ConnPtr conn, DuplexOptions options) {
  // The null handler is not called, because requests are put into started_ only on a server.
  auto s = std::make_shared<DuplexSession>(conn, options, false, nullptr);
  if (Error e = s->Init()) {
    conn->Close();
    return e;
  }
  if (Error e = s->Start()) return e;
  return ClientConnectionPtr(s);
}

void ServeConn(const net::ConnPtr& conn, ServerHandler handler, DuplexOptions options,
               std::span<const uint8_t> already_read) {
  auto s = std::make_shared<DuplexSession>(conn, options, true, std::move(handler));
  // An Error is true on failure, so Start is skipped when Init fails, and the connection is closed
  // in both cases.
  if (s->Init() || s->Start()) {
    conn->Close();
    return;
  }
  // Returns when the connection is over, though handlers may still be running; their tasks keep
  // the session alive until they finish.
  s->ReadLoop(already_read);
}

}  // namespace torvane::http2

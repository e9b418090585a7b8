// h2mux: every stream is an HTTP/2 CONNECT request (":authority" localhost) on the carrier,
// answered with status 200; its DATA frames carry the stream and END_STREAM ends a direction.
// nghttp2 does the framing sans-IO: a reader task feeds it the carrier's bytes, a writer task
// sends what it has to say. Flow control is manual: a stream's window (256 KiB) reopens only as
// the application reads, so a peer can never make a stream hold more than that.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/transport/mux/session.h"
#include "core/transport/mux/stream.h"

namespace torvane::transport::mux {

namespace h2wire {

// Serves both as the window announced to the peer and as the limit given to Push in OnDataChunk;
// the two must stay equal, or data the peer may rightly send would not be stored.
constexpr int32_t kStreamWindow = 256 * 1024;
// Shared by all streams: 8388608 / 262144 = 32, so 32 streams full of unread data use it up, and
// the others then receive nothing until some of it is consumed.
constexpr int32_t kConnectionWindow = 8 << 20;
// Tested before a write is added, so one write may overshoot it: 65535 bytes pending plus a write
// of 16384 gives 81919.
constexpr size_t kMaxPending = 64 * 1024;  // bytes a stream may queue for sending
constexpr size_t kMaxWriteBatch = 256 * 1024;

const Error ErrSessionClosed = Error::Sentinel("h2mux: session closed");
const Error ErrStreamReset = Error::Sentinel("h2mux: stream reset");

// Once the tasks run, nghttp2 is called only under mu_. The static callbacks run inside
// nghttp2_session_mem_recv or nghttp2_session_mem_send, so they already hold the lock: they may
// touch the tables freely but must neither lock mu_ nor call a method that does. Stream failures
// they cause are put in deferred_ and carried out by the task after unlocking.
class H2Session final : public Session,
                        public StreamOwner,
                        public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(net::ConnPtr carrier, bool client) : carrier_(std::move(carrier)), client_(client) {}
  // Both tasks hold a shared_ptr to the session, so this runs only when neither is using h2_, and
  // no lock is needed.
  ~H2Session() override {
    if (h2_) nghttp2_session_del(h2_);
    carrier_->Close();
  }

  // Sets up nghttp2 without the lock, since no task exists yet, and must succeed before any other
  // method uses h2_. What is submitted here waits inside nghttp2 until the writer task's first
  // pass sends it.
  Error Start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Without this nghttp2 would reopen windows as soon as data arrives, whether or not the
    // application reads; now only the consume calls do so.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = client_ ? nghttp2_session_client_new2(&h2_, cb, this, opt)
                           : nghttp2_session_server_new2(&h2_, cb, this, opt);
    // nghttp2 copies the options and callbacks when it creates the session, so both can be freed
    // on success and on failure.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error::New(std::string("h2mux: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(kMaxStreamsPerSession)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, 2);
    // SETTINGS can change only the initial window of streams; the connection's window starts at
    // 65535 bytes and has to be raised by a WINDOW_UPDATE on stream 0, which this call queues.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    auto self = shared_from_this();
    // If this fails, nothing else holds the session, and its destructor closes the carrier once
    // the caller lets go. If the writer fails, the reader already holds a reference and may be
    // blocked in Read, so Shutdown must close the carrier to release it.
    if (Error e = TryStartTask("h2mux-reader", [self] { self->ReaderTask(); })) return e;
    if (Error e = TryStartTask("h2mux-writer", [self] { self->WriterTask(); })) {
      Shutdown(e);
      return e;
    }
    return Error();
  }

  // nghttp2 picks the stream id. The entry is added under the same lock as the request, so the
  // writer task cannot reach ReadData before it exists. The call does not wait for the peer's
  // answer; a status other than 200 fails the stream later.
  Result<net::ConnPtr> Open(const ContextPtr&) override {
    std::lock_guard lk(mu_);
    if (closed_) return err_ ? err_ : ErrSessionClosed;
    if (!CanOpenLocked()) return Error::New("h2mux: no new stream may be opened");
    // A CONNECT request in HTTP/2 carries only these two pseudo-headers; :scheme and :path must be
    // left out.
    const nghttp2_nv nva[] = {Nv(":method", "CONNECT"), Nv(":authority", "localhost")};
    nghttp2_data_provider prd{};
    // With a data provider the HEADERS frame goes out without END_STREAM, so this direction stays
    // open; ReadData defers until there is something to send.
    prd.read_callback = ReadData;
    const int32_t id = nghttp2_submit_request(h2_, nullptr, nva, 2, &prd, nullptr);
    if (id < 0) return Error::New(std::string("h2mux: ") + nghttp2_strerror(id));
    auto s =
        std::make_shared<Stream>(shared_from_this(), static_cast<uint32_t>(id), Stream::kUnlimited);
    streams_[id].stream = s;
    writer_cv_.notify_one();
    return net::ConnPtr(s);
  }

  Result<net::ConnPtr> Accept() override {
    std::unique_lock lk(mu_);
    accept_cv_.wait(lk, [&] { return closed_ || !backlog_.empty(); });
    // Shutdown clears the backlog when it sets closed_, so after the end no queued stream is
    // handed out.
    if (backlog_.empty()) return err_ ? err_ : ErrSessionClosed;
    StreamPtr s = std::move(backlog_.front());
    backlog_.pop_front();
    return net::ConnPtr(std::move(s));
  }

  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  bool CanTakeNewRequest() const override {
    std::lock_guard lk(mu_);
    return !closed_ && CanOpenLocked();
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (!closed_) nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    }
    Shutdown(ErrSessionClosed);
  }

  // --- StreamOwner ---
  Error SendData(uint32_t id, std::span<const uint8_t> p, const WriteGate& gate) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return err_ ? err_ : ErrSessionClosed;
      // Looked up afresh on each pass, because OnStreamClose may erase the entry while the lock is
      // released in the wait.
      auto it = streams_.find(static_cast<int32_t>(id));
      if (it == streams_.end() || it->second.reset) return ErrStreamReset;
      if (Error e = gate.WriteBlocked()) return e;
      // The size includes bytes already handed to nghttp2, as ReadData clears the buffer only once
      // all of it is taken. A writer held back here therefore resumes when the buffer is empty,
      // not when it falls just below the limit.
      if (it->second.pending.size() < kMaxPending) {
        it->second.pending.insert(it->second.pending.end(), p.begin(), p.end());
        // Once ReadData has returned NGHTTP2_ERR_DEFERRED, nghttp2 does not ask this stream again
        // until told to resume; without this call the new bytes would stay in pending.
        nghttp2_session_resume_data(h2_, static_cast<int32_t>(id));
        writer_cv_.notify_one();
        return Error();
      }
      const TimePoint d = gate.WriteDeadline();
      if (d == kNoDeadline) {
        send_cv_.wait(lk);
      } else {
        send_cv_.wait_until(lk, d);
      }
    }
  }
  void WakeWriters() override {
    std::lock_guard lk(mu_);
    send_cv_.notify_all();
  }
  // Only marks the end: ReadData raises the EOF flag after the last pending byte, so END_STREAM
  // cannot overtake earlier data.
  Error SendFin(uint32_t id) override {
    std::lock_guard lk(mu_);
    if (closed_) return err_ ? err_ : ErrSessionClosed;
    auto it = streams_.find(static_cast<int32_t>(id));
    if (it == streams_.end()) return ErrStreamReset;
    it->second.fin = true;
    nghttp2_session_resume_data(h2_, static_cast<int32_t>(id));
    writer_cv_.notify_one();
    return Error();
  }
  void StreamClosed(uint32_t id, bool, size_t dropped) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = streams_.find(static_cast<int32_t>(id));
    if (it == streams_.end()) return;
    if (dropped > 0) nghttp2_session_consume_connection(h2_, dropped);
    auto& e = it->second;
    if (e.remote_fin || e.pending.size() > e.sent) {
      // What was written still goes out (a reset would overtake it); a peer that is not done
      // yet is reset once our end has been sent.
      e.fin = true;
      e.local_closed = true;
      nghttp2_session_resume_data(h2_, static_cast<int32_t>(id));
    } else {
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, static_cast<int32_t>(id), NGHTTP2_CANCEL);
    }
    // From here on the callbacks find no stream, and OnDataChunk returns the window for whatever
    // still arrives. The entry itself stays until OnStreamClose.
    it->second.stream.reset();
    writer_cv_.notify_one();
  }
  // Reports n bytes read by the application, which lets nghttp2 reopen the stream's and the
  // connection's window. The writer is woken because a WINDOW_UPDATE may now be due.
  void Consumed(uint32_t id, size_t n) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    nghttp2_session_consume(h2_, static_cast<int32_t>(id), n);
    writer_cv_.notify_one();
  }
  size_t MaxFrame() const override { return 16384; }
  net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }

 private:
  struct Entry {
    std::weak_ptr<Stream> stream;
    std::vector<uint8_t> pending;  // bytes queued for DATA frames
    size_t sent = 0;               // of pending, already handed to nghttp2
    bool fin = false;
    bool remote_fin = false;
    bool reset = false;
    bool local_closed = false;  // closed by the application; reset after our end is sent
    bool connect = false;       // server: the request asked for CONNECT
  };

  static nghttp2_nv Nv(const char* name, const char* value) {
    // The const_cast is only for nghttp2's field types; with NGHTTP2_NV_FLAG_NONE it copies name
    // and value, so the caller's array may live on the stack.
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
            std::strlen(value), NGHTTP2_NV_FLAG_NONE};
  }

  // Expects mu_ to be held and h2_ to exist. nghttp2 allows no requests from a server session, so
  // Open fails there, as it does once stream ids run out.
  bool CanOpenLocked() const {
    return !go_away_ && streams_.size() < kMaxStreamsPerSession &&
           nghttp2_session_check_request_allowed(h2_) != 0;
  }

  static H2Session* Of(void* p) { return static_cast<H2Session*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = Of(user);
    if (self->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    // Creates an entry without a stream, where OnHeader can note the method. The stream is made in
    // OnFrameRecv, after all headers have been seen.
    self->streams_[f->hd.stream_id];
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* user) {
    auto* self = Of(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), nlen);
    const std::string_view v(reinterpret_cast<const char*>(value), vlen);
    if (!self->client_ && n == ":method" && v == "CONNECT") it->second.connect = true;
    // Every status but exactly 200 fails the stream, 201 included. The failure is deferred because
    // mu_ is held here.
    if (self->client_ && n == ":status" && v != "200") {
      if (auto s = it->second.stream.lock())
        self->deferred_.emplace_back(s, Error::New("h2mux: unexpected status " + std::string(v)));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* h2, const nghttp2_frame* f, void* user) {
    auto* self = Of(user);
    // Stops new streams only; those already open go on.
    if (f->hd.type == NGHTTP2_GOAWAY) self->go_away_ = true;
    // Frames for the connection as a whole, such as SETTINGS, carry stream id 0, which never has
    // an entry, so they end here.
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    if (!self->client_ && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST &&
        it->second.stream.expired()) {
      if (!it->second.connect || self->backlog_.size() >= kAcceptBacklog) {
        // The entry stays in streams_ until the reset is sent and nghttp2 reports the stream
        // closed.
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      auto s = std::make_shared<Stream>(self->shared_from_this(),
                                        static_cast<uint32_t>(f->hd.stream_id), Stream::kUnlimited);
      it->second.stream = s;
      const nghttp2_nv nva[] = {Nv(":status", "200")};
      nghttp2_data_provider prd{};
      prd.read_callback = ReadData;
      nghttp2_submit_response(h2, f->hd.stream_id, nva, 1, &prd);
      self->backlog_.push_back(s);
      self->accept_cv_.notify_all();
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      it->second.remote_fin = true;
      if (auto s = it->second.stream.lock()) {
        s->RemoteFin();
        // Passing a reference without an error looks idle, but s could be the last one. Held in
        // deferred_, it is released by a task after unlocking, not here, where the stream's
        // callback into the session would deadlock.
        self->deferred_.emplace_back(s, Error());
      }
    }
    return 0;
  }

  // Runs after a frame has been sent. When the application closed the stream with data still
  // pending, this is the moment our END_STREAM is out, and a peer that has not finished can be
  // reset without losing that data.
  static int OnFrameSend(nghttp2_session* h2, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_DATA || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* self = Of(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it != self->streams_.end() && it->second.local_closed && !it->second.remote_fin)
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_CANCEL);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    auto* self = Of(user);
    auto it = self->streams_.find(id);
    StreamPtr s = it == self->streams_.end() ? nullptr : it->second.stream.lock();
    // nghttp2 holds the peer to the stream window; bytes nobody will read are given back.
    if (!s || s->Push(std::span(data, len), kStreamWindow) != Stream::PushResult::kStored)
      nghttp2_session_consume(h2, id, len);
    if (s) self->deferred_.emplace_back(std::move(s), Error());
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = Of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (auto s = it->second.stream.lock()) {
      // A clean close ends the read side normally and leaves buffered data readable; any other
      // code fails the stream with ErrStreamReset, after the lock is released.
      if (code == NGHTTP2_NO_ERROR) s->RemoteFin();
      self->deferred_.emplace_back(s, code != NGHTTP2_NO_ERROR ? ErrStreamReset : Error());
    }
    self->streams_.erase(it);
    // Writers waiting in SendData wake, find the entry gone and return ErrStreamReset.
    self->send_cv_.notify_all();
    return 0;
  }

  // Called by nghttp2 to fill a DATA frame. With 20000 bytes pending and room for 16384, the first
  // call copies 16384; the second copies the other 3616, empties the buffer and wakes waiting
  // writers. If fin is set, that second call also raises EOF, so no separate empty frame is
  // needed.
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = Of(user);
    auto it = self->streams_.find(id);
    // This code makes nghttp2 reset the one stream instead of failing the session.
    if (it == self->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& e = it->second;
    const size_t avail = e.pending.size() - e.sent;
    if (avail == 0) {
      if (e.fin) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(avail, length);
    std::memcpy(buf, e.pending.data() + e.sent, n);
    e.sent += n;
    if (e.sent == e.pending.size()) {
      e.pending.clear();
      e.sent = 0;
      self->send_cv_.notify_all();
    }
    if (e.fin && e.pending.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void ReaderTask() {
    std::vector<uint8_t> buf(64 * 1024);
    Error err;
    for (;;) {
      auto r = carrier_->Read(buf);
      if (r.n > 0) {
        // Streams the callbacks touched are failed, and let go of, outside the lock: a stream's
        // last reference going, or a failure, calls back into this session.
        std::vector<std::pair<StreamPtr, Error>> touched;
        ssize_t used = 0;
        {
          std::lock_guard lk(mu_);
          if (closed_) break;
          used = nghttp2_session_mem_recv(h2_, buf.data(), r.n);
          touched.swap(deferred_);
          // Received frames can call for replies, such as a SETTINGS or PING acknowledgement,
          // which only the writer task sends.
          writer_cv_.notify_one();
        }
        for (auto& [s, e] : touched)
          if (e) s->Fail(e);
        touched.clear();
        // A negative result is a fatal error, for instance a client that did not begin with the
        // HTTP/2 connection preface. The touched streams were dealt with first, and Shutdown then
        // fails the rest.
        if (used < 0) {
          err = Error::New(std::string("h2mux: ") + nghttp2_strerror(static_cast<int>(used)));
          break;
        }
      }
      if (r.err) {
        err = r.err;
        break;
      }
    }
    Shutdown(err ? err : ErrSessionClosed);
  }

  void WriterTask() {
    std::vector<uint8_t> out;
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return;
      out.clear();
      while (out.size() < kMaxWriteBatch) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(h2_, &data);
        if (n < 0) {
          lk.unlock();
          Shutdown(Error::New(std::string("h2mux: ") + nghttp2_strerror(static_cast<int>(n))));
          return;
        }
        if (n == 0) break;
        // nghttp2's buffer is valid only until the next mem_send call, so the bytes are copied.
        // Joining frames also saves carrier writes; the last frame may take the batch past
        // kMaxWriteBatch.
        out.insert(out.end(), data, data + n);
      }
      if (out.empty()) {
        // nghttp2 wants neither direction once the session is over, for instance after GOAWAY when
        // no streams are left; waiting would then last forever.
        if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
          lk.unlock();
          Shutdown(ErrSessionClosed);
          return;
        }
        // No predicate is needed, since every wake asks nghttp2 again. The lock is held from the
        // empty mem_send result up to the wait, so a notification cannot slip in between.
        writer_cv_.wait(lk);
        continue;
      }
      // Sending runs callbacks as well: a stream closes when its RST_STREAM or final END_STREAM
      // goes out. deferred_ is therefore emptied here too, before the possibly long carrier write.
      std::vector<std::pair<StreamPtr, Error>> touched;
      touched.swap(deferred_);
      lk.unlock();
      for (auto& [s, e] : touched)
        if (e) s->Fail(e);
      touched.clear();
      auto r = carrier_->Write(out);
      if (r.err) {
        Shutdown(r.err);
        return;
      }
      lk.lock();
    }
  }

  // Only the first call acts, and its error is the one later calls report. Copying the backlog
  // before clearing it keeps the last reference to a stream from being dropped while mu_ is held.
  void Shutdown(const Error& err) {
    std::vector<StreamPtr> streams;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      err_ = err;
      for (auto& [id, e] : streams_)
        if (auto s = e.stream.lock()) streams.push_back(std::move(s));
      for (auto& s : backlog_) streams.push_back(s);
      backlog_.clear();
      accept_cv_.notify_all();
      send_cv_.notify_all();
      writer_cv_.notify_all();
    }
    carrier_->Close();
    // A session that simply ended shows its streams a closed pipe; other errors, such as a
    // protocol failure, reach them unchanged.
    const Error stream_err =
        err == ErrSessionClosed || Is(err, errors::EOF_) || Is(err, errors::NetClosing)
            ? errors::ClosedPipe
            : err;
    for (auto& s : streams) s->Fail(stream_err);
  }

  const net::ConnPtr carrier_;
  const bool client_;
  // Null until Start creates it, and freed only by the destructor. After closed_ is set no method
  // calls into it.
  nghttp2_session* h2_ = nullptr;
  mutable std::mutex mu_;  // guards nghttp2 and everything below; never held across I/O
  CondVar accept_cv_, send_cv_, writer_cv_;
  std::map<int32_t, Entry> streams_;
  std::deque<StreamPtr> backlog_;
  std::vector<std::pair<StreamPtr, Error>> deferred_;  // from the callbacks, for the reader
  bool closed_ = false;
  bool go_away_ = false;
  Error err_;
};

}  // namespace h2wire

// The shared_ptr must exist before Start, which uses shared_from_this. When Start fails, the
// carrier is closed by Shutdown or the destructor, so the caller gets only the error.
Result<SessionPtr> NewH2MuxSession(net::ConnPtr carrier, bool client) {
  auto s = std::make_shared<h2wire::H2Session>(std::move(carrier), client);
  if (Error e = s->Start()) return e;
  return SessionPtr(s);
}

}  // namespace torvane::transport::mux

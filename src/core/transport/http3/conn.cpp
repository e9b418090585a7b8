/*
 * Runs HTTP/3 over QUIC for both ends: a client that opens a stream for each request, and a server
 * that runs a handler for an accepted request. Both build on Session, which sends SETTINGS, reads
 * the peer's control and QPACK streams and owns the codec. A task reads frames up to the message
 * head and then hands the stream, the bytes read ahead and the parser state to a DataSource, from
 * which the body's reader pulls; body writes go out through a DataSink. A malformed message costs
 * its stream, other protocol violations close the connection. Above these, RoundTripper keeps a
 * connection per authority, and Server tracks its connections so that Close can send GOAWAY first.
 */
#include "core/transport/http3/conn.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/transport/http3/datagram.h"
#include "core/transport/http3/errors.h"
#include "core/transport/http3/frames.h"
#include "core/transport/http3/headers.h"
#include "core/transport/http3/qpack.h"
#include "core/transport/quic/errors.h"

namespace torvane::transport::http3 {

namespace {

// Both the usual size of a read and the amount of consumed bytes at which StreamBuf moves the rest
// to the front.
constexpr size_t kReadChunk = 32 * 1024;
// What a body's reader reads ahead between frames: a DATA frame's type and length, and a
// few bytes more.
constexpr size_t kFrameHeadRead = 16;

const Error kNoResponse = Error::Sentinel("http3: stream closed without a response");
const Error kGoingAway = Error::Sentinel("http3: connection is going away");
const Error kBodyTooLarge = Error::Sentinel("http3: response body too large");

// A stream's bytes, read as the frames on it need them. The buffer keeps its size: a read goes
// into the room after the bytes held, with no clearing of that room first.
class StreamBuf {
 public:
  explicit StreamBuf(quic::Stream& s) : s_(s) {}
  // The view points into buf_, so the next Fill, which may move or reallocate the bytes, makes it
  // invalid.
  ByteView Data() const { return ByteView(buf_).subspan(off_, end_ - off_); }
  // Moves the start only and checks nothing: n must not exceed Data().size(), or the held range
  // would turn negative.
  void Consume(size_t n) { off_ += n; }
  // Reads at least one more byte, at most max; EOF_ at the end of the stream.
  Error Fill(size_t max = kReadChunk) {
    if (off_ == end_) {
      off_ = end_ = 0;
    } else if (off_ >= kReadChunk) {
      // The ranges may overlap, hence memmove. Waiting until 32 KiB were consumed keeps small
      // leftovers from being moved on each read.
      std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
      end_ -= off_;
      off_ = 0;
    }
    // Grows only when less than a full chunk of room is left: with end_ at 1000 the buffer must
    // have at least 33,768 bytes. Since it does not shrink, later reads mostly find the room
    // there.
    if (buf_.size() < end_ + kReadChunk) buf_.resize(end_ + kReadChunk);
    auto r = s_.Read(std::span<uint8_t>(buf_).subspan(end_, std::min(max, buf_.size() - end_)));
    end_ += r.n;
    // Bytes win over an error that came with them, so the caller handles the data first and asks
    // the stream again later. No bytes and no error counts as the end of the stream.
    if (r.n > 0) return {};
    return r.err ? r.err : errors::EOF_;
  }
  // The varint at the front (a stream or frame type) and its length, not consumed.
  Result<std::pair<uint64_t, size_t>> PeekVarint() {
    for (;;) {
      ByteView d = Data();
      if (!d.empty()) {
        // The top two bits of the first byte give the length of a QUIC varint: 0, 1, 2 and 3 mean
        // 1, 2, 4 and 8 bytes. A first byte of 0x40 gives 1, so two bytes are needed before it is
        // parsed.
        const size_t len = size_t{1} << (d[0] >> 6);
        if (d.size() >= len) {
          quic::Reader r(d);
          uint64_t v = 0;
          r.Varint(v);
          return std::pair{v, len};
        }
      }
      if (Error e = Fill()) return e;
    }
  }
  // A copy of what was read ahead, so that a hook taking over the stream gets these bytes
  // independently of the buffer.
  Bytes Rest() const { return Bytes(Data().begin(), Data().end()); }

 private:
  quic::Stream& s_;
  Bytes buf_;
  size_t off_ = 0, end_ = 0;  // the bytes held: [off_, end_)
};

// A write may take only a part of the bytes, so the rest is offered again until nothing is left.
// After an error the caller can't tell how much went out.
Error WriteAll(quic::Stream& s, ByteView b) {
  while (!b.empty()) {
    auto r = s.Write(b);
    if (r.err) return r.err;
    b = b.subspan(r.n);
  }
  return {};
}

// Room kept in front of a body chunk for its DATA frame header (two varints).
constexpr size_t kDataHeadRoom = 16;

// A DATA frame of the n bytes of buf after kDataHeadRoom: its header goes into the room in
// front, so that header and payload enter the stream in one write.
Error WriteData(quic::Stream& s, Bytes& buf, size_t n) {
  // The header is built apart because its length is known only afterwards, and is then placed to
  // end exactly where the payload starts. For n = 65536 the type takes 1 byte and the length 4, so
  // the header fills bytes 11 to 15 and the write starts at 11. The buffer must hold kDataHeadRoom
  // + n bytes.
  uint8_t head[kDataHeadRoom];
  quic::Writer w{std::span<uint8_t>(head)};
  w.Varint(kFrameData);
  w.Varint(n);
  const size_t hl = w.Len();
  std::memcpy(buf.data() + kDataHeadRoom - hl, head, hl);
  return WriteAll(s, ByteView(buf).subspan(kDataHeadRoom - hl, hl + n));
}

// The largest DATA frame a body write is cut into.
constexpr size_t kSinkChunk = 64 * 1024;

// A body written straight into its stream by the body's writer: each piece becomes a DATA frame
// whose header and payload enter the stream in one write.
class DataSink final : public http2::BodySink {
 public:
  DataSink(quic::StreamPtr s, std::function<void()> on_close,
           std::function<void(const Error&)> on_abort)
      : s_(std::move(s)), on_close_(std::move(on_close)), on_abort_(std::move(on_abort)) {}

  // Puts head in front of the first piece of p, and returns how many bytes of p went out, with
  // head not counted. With a head of 100 bytes and 100,000 bytes in p, the first frame carries 100
  // + 65,436 bytes and the second 34,564.
  net::IoResult Write(std::span<const uint8_t> head, std::span<const uint8_t> p) override {
    size_t done = 0;
    // Lets a write with a head but an empty p still send one frame. When both are empty, no frame
    // is sent.
    bool head_left = !head.empty();
    while (done < p.size() || head_left) {
      const size_t hn = head_left ? head.size() : 0;
      // The inner min leaves room for at least one byte of p even when the head alone fills a
      // chunk, and keeps the subtraction from going below zero.
      const size_t n = std::min(p.size() - done, kSinkChunk - std::min(hn, kSinkChunk - 1));
      if (buf_.size() < kDataHeadRoom + hn + n) buf_.resize(kDataHeadRoom + hn + n);
      if (hn > 0) std::memcpy(buf_.data() + kDataHeadRoom, head.data(), hn);
      if (n > 0) std::memcpy(buf_.data() + kDataHeadRoom + hn, p.data() + done, n);
      // The count covers the earlier pieces only; part of the failed one may already be in the
      // stream.
      if (Error e = WriteData(*s_, buf_, hn + n)) return {done, e};
      done += n;
      head_left = false;
    }
    return {done, {}};
  }
  // Left to a callback because the two sides end differently: the client ends the stream at once,
  // the server first looks for trailers.
  void CloseWrite() override { on_close_(); }
  void Abort(const Error& err) override { on_abort_(err); }
  void SetWriteDeadline(TimePoint t) override { s_->SetWriteDeadline(t); }

 private:
  const quic::StreamPtr s_;
  const std::function<void()> on_close_;
  const std::function<void(const Error&)> on_abort_;
  Bytes buf_;
};

// Splits the errors that reset one stream from those that close the whole connection.
bool IsMessageError(const Error& err) { return H3ErrorCode(err) == kH3MessageError; }

// A frame other than HEADERS before a message's head, against the stream's rules (DATA is
// refused there).
Error CheckBeforeHead(RequestStreamRules& rules, const RecordReader::Event& ev) {
  if (ev.kind == RecordReader::Kind::kRecord) return rules.OnFrame(ev.type);
  // Payload pieces have no frame record of their own, so they are checked as DATA. Other events
  // mean that the parser needs more bytes or has nothing to check.
  if (ev.kind == RecordReader::Kind::kPiece) return rules.OnFrame(kFrameData);
  return {};
}

// What one side of a connection shares with the other: our control and QPACK streams, the
// peer's, the QPACK codec, the peer's SETTINGS and GOAWAY.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The decoder takes its limit from opts, not from o, which was moved from by then. This relies
  // on opts being declared before decoder_.
  Session(quic::ConnectionPtr c, Options o, bool client)
      : conn(std::move(c)), opts(std::move(o)), client_(client), decoder_(opts.max_header_bytes) {
    // Whatever the caller asked for, we announce no dynamic table and no blocked streams. A peer's
    // field section therefore can't refer to table entries that are still on their way, and can be
    // decoded as soon as its frame is whole.
    opts.settings.qpackMaxTableCapacity = 0;
    opts.settings.qpackBlockedStreams = 0;
  }
  virtual ~Session() = default;

  // Opens our streams and starts reading the peer's unidirectional streams.
  Error Start() {
    // The stream type and SETTINGS go out in one write, since SETTINGS must be the first frame on
    // the control stream.
    Bytes b;
    quic::AppendVarint(b, kStreamControl);
    Bytes settings = EncodeSettingsFrame(opts.settings);
    b.insert(b.end(), settings.begin(), settings.end());
    auto control = conn->OpenUniStream();
    if (!control.ok()) return control.error();
    if (Error e = WriteAll(**control, b)) return e;
    auto enc = conn->OpenUniStream();
    if (!enc.ok()) return enc.error();
    // The type is below 64, so this single byte is already its varint. HTTP/3 treats the closing
    // of either QPACK stream as a connection error, so both are to stay open as long as the
    // connection does.
    const uint8_t enc_type[] = {kStreamQpackEncoder};
    if (Error e = WriteAll(**enc, enc_type)) return e;
    auto dec = conn->OpenUniStream();
    if (!dec.ok()) return dec.error();
    const uint8_t dec_type[] = {kStreamQpackDecoder};
    if (Error e = WriteAll(**dec, dec_type)) return e;
    {
      // The control stream is published only after SETTINGS were written, so WriteControl can't
      // put a frame in front of them.
      std::lock_guard lk(mu);
      control_ = *control;
      qpack_enc_ = *enc;
      qpack_dec_ = *dec;
    }
    // The accept loop holds the connection but not the session, so waiting for a stream doesn't
    // keep the session alive. It locks the session anew for each stream, and the stream's own task
    // then holds it.
    std::weak_ptr<Session> weak = shared_from_this();
    return TryStartTask("http3-uni", [weak, c = conn] {
      for (;;) {
        auto s = c->AcceptUniStream(c->Context());
        if (!s.ok()) return;
        auto self = weak.lock();
        if (!self) return;
        if (TryStartTask("http3-uni-stream", [self, s = *s] { self->ReadUni(s); })) {
          (*s)->CancelRead(kH3InternalError);
        }
      }
    });
  }

  // A violation of the connection: closes it with the error's code.
  void Fail(const Error& err) {
    // Code 0 means that the error carries no HTTP/3 code, for which the general internal error
    // stands in.
    uint64_t code = H3ErrorCode(err);
    if (code == 0) code = kH3InternalError;
    conn->CloseWithError(code, err.Text());
  }

  // Returns a whole HEADERS frame, for heads and trailers alike. The lock covers just the
  // encoding, because the encoder is shared by the streams' tasks; the write happens in the caller
  // without it.
  Result<Bytes> Headers(uint64_t stream_id, const http2::Fields& fields) {
    Result<Bytes> section = [&] {
      std::lock_guard lk(qpack_mu_);
      return encoder_.Encode(static_cast<int64_t>(stream_id), fields);
    }();
    if (!section.ok()) return section.error();
    Bytes out;
    AppendFrame(out, kFrameHeaders, *section);
    return out;
  }

  // Leaves the reaction to the caller, which picks between resetting the stream and closing the
  // connection by the error's code.
  Result<http2::Fields> Decode(uint64_t stream_id, ByteView section) {
    std::lock_guard lk(qpack_mu_);
    return decoder_.Decode(static_cast<int64_t>(stream_id), section);
  }

  Error WriteControl(ByteView b) {
    // Held for the whole write, so that two control frames can't mix when a write is split. mu is
    // taken inside it only to copy the pointer, so a write that blocks does not hold up the users
    // of mu.
    std::lock_guard lk(control_mu_);
    quic::StreamPtr s;
    {
      std::lock_guard l2(mu);
      s = control_;
    }
    if (!s) return quic::ErrServerClosed;
    return WriteAll(*s, b);
  }

  // Gives default values until the peer's SETTINGS came; PeerSettingsSeen tells the two cases
  // apart.
  Settings Peer() const {
    std::lock_guard lk(mu);
    return peer_;
  }
  bool PeerSettingsSeen() const { return settings_->Fired(); }
  bool DatagramsNegotiated() const {
    // Datagrams need our own setting, the QUIC connection's support and the peer's setting, all
    // three.
    if (!opts.settings.h3Datagram || !conn->Settings().EnableDatagrams) return false;
    std::lock_guard lk(mu);
    return peer_.h3Datagram;
  }

  // Datagrams of all streams of the connection arrive here, and the stream ID in the result tells
  // the caller whose it is. One that can't be parsed closes the connection.
  Result<Datagram> NextDatagram(const ContextPtr& ctx) {
    for (;;) {
      auto d = conn->ReceiveDatagram(ctx);
      if (!d.ok()) return d.error();
      auto h = ParseHTTPDatagram(*d);
      if (!h.ok()) {
        Fail(h.error());
        return h.error();
      }
      return Datagram{h->streamId, Bytes(h->payload.begin(), h->payload.end())};
    }
  }

  const quic::ConnectionPtr conn;
  Options opts;
  mutable std::mutex mu;
  const std::shared_ptr<Signal> settings_ = std::make_shared<Signal>();

 protected:
  // The client hears of GOAWAY here.
  virtual void OnGoaway(uint64_t) {}

 private:
  void ReadUni(const quic::StreamPtr& s) {
    StreamBuf b(*s);
    auto type = b.PeekVarint();
    // A stream that ends before its type is complete is dropped with no error for the connection.
    if (!type.ok()) return;
    b.Consume(type->second);
    switch (type->first) {
      case kStreamControl: return ReadControl(*s, b);
      case kStreamQpackEncoder:
      case kStreamQpackDecoder: return ReadQpack(*s, b, type->first == kStreamQpackEncoder);
      case kStreamPush:
        // We never send MAX_PUSH_ID, so no push is allowed; a client never pushes.
        Fail(H3Error(client_ ? kH3IdError : kH3StreamCreationError, "push stream"));
        return;
      default:
        // The hook gets the stream, its type and the bytes read after the type; returning true
        // means that it took the stream over. Otherwise only this stream is refused, since unknown
        // types are allowed in HTTP/3.
        if (opts.unknown_uni_stream && opts.unknown_uni_stream(s, type->first, b.Rest())) return;
        s->CancelRead(kH3StreamCreationError);
    }
  }

  // Each kind of peer stream has a bit: 1 control, 2 QPACK encoder, 4 QPACK decoder. After control
  // and encoder the mask is 3, so a second Claim(2) returns false and the caller closes the
  // connection.
  bool Claim(int which) {
    std::lock_guard lk(mu);
    if (peer_streams_ & which) return false;
    peer_streams_ |= which;
    return true;
  }

  void ReadControl(quic::Stream& s, StreamBuf& b) {
    if (!Claim(1)) return Fail(H3Error(kH3StreamCreationError, "second control stream"));
    FrameReader reader(64 * 1024);
    ControlStreamRules rules;
    std::optional<uint64_t> goaway;
    for (;;) {
      if (b.Data().empty()) {
        if (Error e = b.Fill()) {
          // If the connection is already over, the end of this stream is just a result of that.
          // Otherwise the peer closed a stream that must last as long as the connection.
          if (!conn->Err()) Fail(H3Error(kH3ClosedCriticalStream, "control stream closed"));
          return;
        }
      }
      RecordReader::Event ev;
      auto n = reader.Feed(b.Data(), ev);
      if (!n.ok()) return Fail(n.error());
      if (ev.kind == RecordReader::Kind::kRecord ||
          (ev.kind == RecordReader::Kind::kPiece && ev.type == kFrameData)) {
        // The frame is checked against the stream's rules before its value is parsed or has any
        // effect.
        if (Error e = rules.OnFrame(ev.type)) return Fail(e);
        if (ev.type == kFrameSettings) {
          auto st = ParseSettings(ev.value);
          if (!st.ok()) return Fail(st.error());
          {
            // Stored before the signal fires, so that whoever waits on settings_ reads the peer's
            // values and not the defaults.
            std::lock_guard lk(mu);
            peer_ = *st;
          }
          settings_->Fire();
        } else if (ev.type == kFrameGoaway) {
          auto id = ParseGoaway(ev.value);
          if (!id.ok()) return Fail(id.error());
          // Only the client compares a GOAWAY with the one before it; goaway keeps the last ID for
          // this.
          if (client_) {
            if (Error e = CheckServerGoaway(*id, goaway)) return Fail(e);
          }
          goaway = *id;
          OnGoaway(*id);
        }
      }
      b.Consume(*n);
    }
  }

  // These streams carry no frames: the raw bytes go to the codec as they come and are consumed
  // whole, so an instruction cut between two reads has to be joined by the codec. The peer's
  // encoder stream feeds our decoder, and its decoder stream our encoder.
  void ReadQpack(quic::Stream& s, StreamBuf& b, bool encoder_stream) {
    if (!Claim(encoder_stream ? 2 : 4)) {
      return Fail(H3Error(kH3StreamCreationError, "second QPACK stream"));
    }
    for (;;) {
      if (!b.Data().empty()) {
        Error e;
        {
          std::lock_guard lk(qpack_mu_);
          e = encoder_stream ? decoder_.FeedEncoderStream(b.Data())
                             : encoder_.FeedDecoderStream(b.Data());
        }
        if (e) return Fail(e);
        b.Consume(b.Data().size());
      }
      if (b.Fill()) {
        if (!conn->Err()) Fail(H3Error(kH3ClosedCriticalStream, "QPACK stream closed"));
        return;
      }
    }
  }

  const bool client_;
  // Guards both codecs, which request tasks and the QPACK stream readers use at the same time.
  std::mutex qpack_mu_;
  QpackEncoder encoder_;
  QpackDecoder decoder_;
  std::mutex control_mu_;
  quic::StreamPtr control_, qpack_enc_, qpack_dec_;
  int peer_streams_ = 0;
  Settings peer_;
};

// A body read straight from its stream by the body's reader once the message head was read:
// DATA payload goes from the QUIC stream into the reader's buffer (through the stream buffer
// only for what was read ahead with the head); trailers and unknown frames are checked and
// dropped on the way.
class DataSource final : public http2::BodySource {
 public:
  struct Hooks {
    std::function<void()> on_end;                    // the stream ended after a whole message
    std::function<void(const Error&)> on_error;      // the stream failed (reset, connection)
    std::function<void(const Error&)> on_violation;  // the peer broke HTTP/3
  };
  // Copies the caller's buffer, so bytes read ahead with the head are not lost when that task
  // ends. The copy still refers to the stream itself, which s_ keeps alive.
  DataSource(std::shared_ptr<Session> session, quic::StreamPtr s, const StreamBuf& b,
             FrameReader reader, RequestStreamRules rules, Hooks hooks)
      : session_(std::move(session)),
        s_(std::move(s)),
        b_(b),
        reader_(std::move(reader)),
        rules_(rules),
        hooks_(std::move(hooks)) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      // The end is sticky: once the body ended or failed, further reads give the same result
      // without touching the stream.
      if (ended_) return {0, end_err_};
      Error err;
      // Inside a DATA payload the parser is bypassed: bytes are taken from the read-ahead first,
      // then directly from the stream, and DataTaken tells the parser how far the frame has
      // advanced. Taking the stream first would put the bytes out of order.
      if (const uint64_t left = reader_.DataLeft(); left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, p.size()));
        if (ByteView d = b_.Data(); !d.empty()) {
          const size_t n = std::min(want, d.size());
          std::memcpy(p.data(), d.data(), n);
          b_.Consume(n);
          reader_.DataTaken(n);
          return {n, {}};
        }
        auto r = s_->Read(p.first(want));
        if (r.n > 0) {
          reader_.DataTaken(r.n);
          return {r.n, {}};
        }
        err = r.err ? r.err : errors::EOF_;
      } else if (b_.Data().empty()) {
        // Between frames only the next frame's head is read ahead: the payload of a DATA
        // frame then goes from the stream to the caller in one copy, not through this buffer.
        err = b_.Fill(reader_.AtFrameBoundary() ? kFrameHeadRead : kReadChunk);
        if (!err) continue;
      } else {
        // At most p's size, so that a DATA piece always fits the caller's buffer.
        ByteView d = b_.Data();
        RecordReader::Event ev;
        auto n = reader_.Feed(d.first(std::min(d.size(), p.size())), ev);
        if (!n.ok()) return Violation(n.error());
        if (ev.kind == RecordReader::Kind::kPiece) {
          if (Error e = rules_.OnFrame(kFrameData)) return Violation(e);
          const size_t got = ev.value.size();
          if (got > 0) std::memcpy(p.data(), ev.value.data(), got);
          b_.Consume(*n);
          // A piece without bytes only tells that a DATA frame began. The loop goes on then,
          // rather than returning zero bytes without an error.
          if (got > 0) return {got, {}};
        } else if (ev.kind == RecordReader::Kind::kRecord && ev.type == kFrameHeaders) {
          if (Error e = rules_.OnFrame(kFrameHeaders)) return Violation(e);
          // HEADERS at this point are trailers. They are decoded and checked so that bad ones
          // still fail the message, but their fields are not kept.
          auto fields = session_->Decode(s_->StreamID(), ev.value);
          if (!fields.ok()) return Violation(fields.error());
          if (Error e = CheckTrailerFields(*fields)) return Violation(e);
          b_.Consume(*n);
        } else if (ev.kind == RecordReader::Kind::kRecord) {
          if (Error e = rules_.OnFrame(ev.type)) return Violation(e);
          b_.Consume(*n);
        } else {
          b_.Consume(*n);
        }
        continue;
      }
      // Must come before the timeout check: Abort wakes the read through a passed deadline, which
      // would otherwise look like an ordinary timeout and leave the source open.
      if (aborted_) return End(err);
      // A deadline that passed leaves the stream as it is: the next read goes on.
      if (err.Timeout()) return {0, err};
      if (!Is(err, errors::EOF_)) {
        hooks_.on_error(err);
        return End(err);
      }
      // An end of the stream in the middle of a frame means a cut message, so it must not be given
      // to the reader as a normal end.
      if (!reader_.AtFrameBoundary()) {
        return Violation(H3Error(kH3FrameError, "request stream ended inside a frame"));
      }
      hooks_.on_end();
      return End(errors::EOF_);
    }
  }
  void Abort(const Error&) override {
    // Set before the deadline, so that the woken reader sees it. From then on SetReadDeadline
    // ignores new deadlines, which could put the reader back to sleep.
    aborted_ = true;
    // Wakes a read blocked in the stream; the body answers with its failure.
    s_->SetReadDeadline(Now());
  }
  void SetReadDeadline(TimePoint t) override {
    if (!aborted_) s_->SetReadDeadline(t);
  }

 private:
  net::IoResult End(const Error& err) {
    ended_ = true;
    end_err_ = err;
    return {0, err};
  }
  net::IoResult Violation(const Error& err) {
    // The hook runs first: it resets the stream or closes the connection before the reader learns
    // of the error.
    hooks_.on_violation(err);
    return End(err);
  }

  const std::shared_ptr<Session> session_;
  const quic::StreamPtr s_;
  StreamBuf b_;
  FrameReader reader_;
  RequestStreamRules rules_;
  const Hooks hooks_;
  std::atomic<bool> aborted_{false};
  bool ended_ = false;  // read by the one reader only
  Error end_err_;
};

// ---- client ----

struct ClientRequest {
  quic::StreamPtr s;
  std::shared_ptr<http2::Body> out;  // the request body, or none
  std::shared_ptr<http2::Body> in;   // the response body
  // Fires once the outcome is known, be it a head or a failure; head_done and err, both under mu,
  // tell which.
  const std::shared_ptr<Signal> head = std::make_shared<Signal>();
  std::mutex mu;
  bool head_done = false;
  http2::ResponseHead res;
  Error err;
  // Each flag marks a direction of the stream that ended in good order, which Abort then doesn't
  // reset.
  std::atomic<bool> response_ended{false};
  std::atomic<bool> request_ended{false};
  std::atomic<bool> reset{false};
  // The connection's count of requests in progress, which this one is part of until Release.
  std::shared_ptr<std::atomic<size_t>> active;
  std::atomic<bool> counted{false};

  ~ClientRequest() { Release(); }
  void Count() {
    if (!counted.exchange(true)) ++*active;
  }
  // The exchange makes repeated calls harmless: the end of the body, Finish, Abort and the
  // destructor may all release, and the count goes down once. If the body's end takes it from 1 to
  // 0, a later Finish leaves it at 0.
  void Release() {
    if (counted.exchange(false)) --*active;
  }

  void Abort(uint64_t code, const Error& why) {
    Release();
    // Only the first Abort acts on the stream and the bodies; later ones change neither the code
    // nor the stored error.
    if (reset.exchange(true)) return;
    {
      std::lock_guard lk(mu);
      if (!err) err = why;
    }
    if (!request_ended) s->CancelWrite(code);
    if (!response_ended) s->CancelRead(code);
    if (out) out->Fail(why);
    in->Fail(why);
    // Comes last, so that a woken WaitResponse finds err already set.
    head->Fire();
  }
};

class ClientImpl;

class ClientStreamImpl final : public http2::ClientStream {
 public:
  ClientStreamImpl(std::shared_ptr<ClientImpl> c, std::shared_ptr<ClientRequest> r)
      : c_(std::move(c)), r_(std::move(r)) {}
  ~ClientStreamImpl() override {
    // A stream dropped without Finish is cancelled, so an abandoned request doesn't go on using
    // the connection.
    if (!finished_) Cancel();
  }
  Result<http2::ResponseHead> WaitResponse(const ContextPtr& ctx) override;
  const std::shared_ptr<http2::Body>& ResponseBody() const override { return r_->in; }
  // Ends the caller's interest in the response without resetting the request: its body is closed
  // normally, while reads of the response fail and the peer is told to stop sending unless it had
  // finished.
  void Finish() override {
    finished_ = true;
    r_->Release();
    if (r_->out) r_->out->CloseWrite();
    r_->in->Fail(errors::NetClosing);
    if (!r_->response_ended) r_->s->CancelRead(kH3RequestCancelled);
  }
  void Cancel() override {
    // With both directions over there is nothing left to reset.
    if (r_->response_ended && r_->request_ended) return;
    r_->Abort(kH3RequestCancelled, errors::NetClosing);
  }
  uint64_t ID() const { return r_->s->StreamID(); }

 private:
  std::shared_ptr<ClientImpl> c_;
  std::shared_ptr<ClientRequest> r_;
  std::atomic<bool> finished_{false};
};

class ClientImpl final : public ClientConnection, public Session {
 public:
  ClientImpl(quic::ConnectionPtr c, Options o) : Session(std::move(c), std::move(o), true) {}

  std::shared_ptr<ClientImpl> Self() {
    return std::static_pointer_cast<ClientImpl>(shared_from_this());
  }

  // Server-initiated bidirectional streams have no meaning in HTTP/3 but for the hook.
  Error StartBidi() {
    std::weak_ptr<Session> weak = shared_from_this();
    return TryStartTask("http3-client-bidi", [weak, c = conn] {
      for (;;) {
        auto s = c->AcceptStream(c->Context());
        if (!s.ok()) return;
        auto self = weak.lock();
        if (!self) return;
        StreamBuf b(**s);
        auto type = b.PeekVarint();
        if (!type.ok()) continue;
        // The hook sees only types that are not known frames. If there is no hook, or it declines,
        // the stream counts as a violation and closes the connection.
        if (self->opts.unknown_bidi_stream && !IsKnownFrame(type->first)) {
          b.Consume(type->second);
          if (self->opts.unknown_bidi_stream(*s, type->first, b.Rest())) continue;
        }
        self->Fail(H3Error(kH3StreamCreationError, "server-initiated bidirectional stream"));
        return;
      }
    });
  }

  Result<http2::ClientStreamPtr> Open(const http2::RequestHead& head,
                                      std::shared_ptr<http2::Body> body) override {
    if (Error e = conn->Err()) return e;
    if (goaway_) return kGoingAway;
    // Refuses only when SETTINGS came and lack the permission. Before they come the request goes
    // out, since the answer isn't known yet.
    if (!head.protocol.empty() && !opts.extended_connect_unannounced && PeerSettingsSeen() &&
        !Peer().enableConnectProtocol) {
      return Error::New("http3: the server does not allow extended CONNECT");
    }
    auto s = conn->OpenStream();
    // At the peer's stream limit, waits up to 30 seconds for it to allow another stream, or until
    // the connection ends.
    if (!s.ok() && Is(s.error(), quic::ErrTooManyOpenStreams)) {
      auto [ctx, cancel] = WithTimeout(conn->Context(), seconds(30));
      s = conn->OpenStreamSync(ctx);
      cancel();
    }
    if (!s.ok()) return s.error();
    auto r = std::make_shared<ClientRequest>();
    r->s = *s;
    r->out = body;
    r->active = active_;
    r->in = std::make_shared<http2::Body>(opts.body_capacity);
    auto frame = Headers(r->s->StreamID(), RequestFields(head));
    if (!frame.ok()) {
      r->s->CancelWrite(kH3InternalError);
      r->s->CancelRead(kH3InternalError);
      return frame.error();
    }
    if (Error e = WriteAll(*r->s, *frame)) {
      r->Abort(kH3RequestCancelled, e);
      return e;
    }
    if (!body) {
      // Without a body the request ends right after its head. The flag keeps a later Abort from
      // resetting a direction that was closed in good order.
      r->request_ended = true;
      r->s->CloseWrite();
    }
    auto self = Self();
    // Counted before the task starts, because the task may release the request as soon as it runs.
    r->Count();
    if (Error e = TryStartTask("http3-response", [self, r] { self->ReadResponse(r); })) {
      r->Abort(kH3InternalError, e);
      return e;
    }
    if (body) {
      // The caller's writes go straight into the stream from here on (what it wrote before
      // goes first).
      std::weak_ptr<ClientRequest> weak = r;
      body->Divert(std::make_shared<DataSink>(
          r->s,
          [weak] {
            if (auto r = weak.lock()) {
              r->request_ended = true;
              r->s->CloseWrite();
            }
          },
          [weak](const Error& err) {
            if (auto r = weak.lock()) r->Abort(kH3RequestCancelled, err);
          }));
    }
    return http2::ClientStreamPtr(std::make_shared<ClientStreamImpl>(self, r));
  }

  // True means that no new request should be opened here. After a GOAWAY, requests already running
  // can still finish.
  bool Broken() const override { return conn->Err() || goaway_ || closed_; }
  size_t Active() const override { return active_->load(); }
  net::Addr LocalAddr() const override { return conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn->RemoteAddr(); }
  void Close() override {
    closed_ = true;
    conn->CloseWithError(kH3NoError, "");
  }

  Settings PeerSettings() const override { return Peer(); }
  bool SupportsExtendedConnect() const override { return Peer().enableConnectProtocol; }
  bool SupportsDatagrams() const override { return DatagramsNegotiated(); }
  Error SendDatagram(uint64_t stream_id, ByteView payload) override {
    return conn->SendDatagram(EncodeHTTPDatagram(stream_id, payload));
  }
  Result<Datagram> ReceiveDatagram(const ContextPtr& ctx) override { return NextDatagram(ctx); }
  const quic::ConnectionPtr& Quic() const override { return conn; }

 protected:
  void OnGoaway(uint64_t) override { goaway_ = true; }

 private:
  // Reads the response head; the body is then read straight from the stream by its reader.
  void ReadResponse(const std::shared_ptr<ClientRequest>& rp) {
    ClientRequest& r = *rp;
    StreamBuf b(*r.s);
    FrameReader reader(opts.max_header_bytes + 64);
    RequestStreamRules rules;
    const uint64_t id = r.s->StreamID();
    // A malformed message aborts just this request. Any other violation closes the connection, and
    // the request then fails with the same error.
    auto violation = [&](const Error& e) {
      if (IsMessageError(e)) {
        r.Abort(kH3MessageError, e);
      } else {
        Fail(e);
        r.Abort(H3ErrorCode(e), e);
      }
    };
    for (;;) {
      if (b.Data().empty()) {
        Error e = b.Fill();
        if (!e) continue;
        if (!Is(e, errors::EOF_)) {
          // The connection's error is preferred, as it tells why the stream broke.
          r.Abort(kH3RequestCancelled, conn->Err() ? conn->Err() : e);
          return;
        }
        if (!reader.AtFrameBoundary()) {
          return violation(H3Error(kH3FrameError, "request stream ended inside a frame"));
        }
        // The head is read here only: the stream ended without one.
        r.response_ended = true;
        r.Abort(kH3RequestCancelled, kNoResponse);
        return;
      }
      RecordReader::Event ev;
      auto n = reader.Feed(b.Data(), ev);
      if (!n.ok()) return violation(n.error());
      if (ev.kind == RecordReader::Kind::kRecord && ev.type == kFrameHeaders) {
        auto fields = Decode(id, ev.value);
        if (!fields.ok()) return violation(fields.error());
        if (!rules.HeadersSeen()) {
          auto res = ParseResponseFields(*fields);
          if (!res.ok()) return violation(res.error());
          // Heads with a 1xx status are consumed and the loop waits for the next one: with a 103
          // followed by a 200, only the 200 is stored and reported.
          const bool interim = res->status < 200;
          if (Error e = rules.OnFrame(kFrameHeaders, interim)) return violation(e);
          if (!interim) {
            // The head must be consumed before the buffer is copied into the DataSource, which
            // would otherwise parse the same HEADERS again as trailers.
            b.Consume(*n);
            {
              std::lock_guard lk(r.mu);
              r.res = std::move(*res);
              r.head_done = true;
            }
            // The source is attached before the signal fires, so a caller woken by the head can
            // read the body at once. This task ends here.
            r.in->Attach(std::make_shared<DataSource>(shared_from_this(), r.s, b, std::move(reader),
                                                      rules, ResponseBodyHooks(rp)));
            r.head->Fire();
            return;
          }
        } else {
          if (Error e = rules.OnFrame(kFrameHeaders)) return violation(e);
          if (Error e = CheckTrailerFields(*fields)) return violation(e);
        }
      } else if (Error e = CheckBeforeHead(rules, ev)) {
        return violation(e);
      }
      b.Consume(*n);
    }
  }

  // What the response body's reader does at the end of the stream, on its failure and on a
  // violation.
  DataSource::Hooks ResponseBodyHooks(const std::shared_ptr<ClientRequest>& rp) {
    // Weak for the same reason as in Open: the request owns the response body, whose source owns
    // these hooks.
    std::weak_ptr<ClientRequest> weak = rp;
    std::weak_ptr<Session> session = shared_from_this();
    DataSource::Hooks hooks;
    hooks.on_end = [weak] {
      if (auto r = weak.lock()) {
        r->response_ended = true;
        r->Release();
      }
    };
    hooks.on_error = [weak, session](const Error& e) {
      auto r = weak.lock();
      if (!r) return;
      auto self = session.lock();
      r->Abort(kH3RequestCancelled, self && self->conn->Err() ? self->conn->Err() : e);
    };
    hooks.on_violation = [weak, session](const Error& e) {
      auto r = weak.lock();
      if (!r) return;
      if (IsMessageError(e)) {
        r->Abort(kH3MessageError, e);
        return;
      }
      if (auto self = session.lock()) self->Fail(e);
      r->Abort(H3ErrorCode(e), e);
    };
    return hooks;
  }

  std::atomic<bool> goaway_{false};
  std::atomic<bool> closed_{false};
  // Shared with the requests, so that one released after this object is gone still has a counter
  // to decrement.
  const std::shared_ptr<std::atomic<size_t>> active_ = std::make_shared<std::atomic<size_t>>(0);
};

Result<http2::ResponseHead> ClientStreamImpl::WaitResponse(const ContextPtr& ctx) {
  // Waits for the head or a failure, the caller's context or the end of the connection, whichever
  // is first.
  Select().Done(r_->head).Done(ctx->Done()).Done(c_->conn->Context()->Done()).Run();
  Error err;
  {
    std::lock_guard lk(r_->mu);
    // The head wins even if the context ended too. It is copied out, so the call can be repeated.
    if (r_->head_done) return r_->res;
    err = r_->err;
  }
  // The request's own error comes first, then the context's, then the connection's; kNoResponse
  // covers the rest.
  if (!err) err = ctx->Err() ? ctx->Err() : c_->conn->Err();
  if (!err) err = kNoResponse;
  r_->Abort(kH3RequestCancelled, err);
  return err;
}

// ---- server ----

class ServerImpl;

struct ServerRequest {
  quic::StreamPtr s;
  http2::RequestHead req;
  std::shared_ptr<http2::Body> in;   // request body
  std::shared_ptr<http2::Body> out;  // response body
  std::mutex mu;
  bool responded = false;
  http2::Fields trailers;
  // Fired when Respond is through, whether it succeeded or not. Handle waits for it before it ends
  // the stream.
  const std::shared_ptr<Signal> pumped = std::make_shared<Signal>();
  std::atomic<bool> request_ended{false};
  bool fin_sent = false;  // the body ended without trailers: the stream's sending ended with it
};

class ServerStreamImpl final : public ServerStream {
 public:
  ServerStreamImpl(std::shared_ptr<ServerImpl> c, std::shared_ptr<ServerRequest> r)
      : c_(std::move(c)), r_(std::move(r)) {}
  const http2::RequestHead& Request() const override { return r_->req; }
  net::Addr RemoteAddr() const override;
  net::Addr LocalAddr() const override;
  const std::shared_ptr<http2::Body>& RequestBody() const override { return r_->in; }
  Error Respond(int status, const http2::Fields& fields) override;
  const std::shared_ptr<http2::Body>& ResponseBody() const override { return r_->out; }
  // Replaces earlier trailers. They have to be set before the response body is closed, as an empty
  // set at that moment lets the close end the stream's sending.
  void SetTrailers(http2::Fields fields) override {
    std::lock_guard lk(r_->mu);
    r_->trailers = std::move(fields);
  }
  uint64_t StreamID() const override { return r_->s->StreamID(); }
  const quic::ConnectionPtr& Quic() const override;
  Error SendDatagram(ByteView payload) override;
  bool Responded() {
    std::lock_guard lk(r_->mu);
    return r_->responded;
  }

 private:
  std::shared_ptr<ServerImpl> c_;
  std::shared_ptr<ServerRequest> r_;
};

class ServerImpl final : public ServerConn, public Session {
 public:
  ServerImpl(quic::ConnectionPtr c, http2::ServerHandler h, Options o)
      : Session(std::move(c), std::move(o), false), handler_(std::move(h)) {}

  std::shared_ptr<ServerImpl> Self() {
    return std::static_pointer_cast<ServerImpl>(shared_from_this());
  }

  void Run() {
    for (;;) {
      auto s = conn->AcceptStream(conn->Context());
      if (!s.ok()) return;
      const uint64_t id = (*s)->StreamID();
      // After Shutdown new streams are turned away with the code that tells a client the request
      // was not processed, so it may send it again elsewhere.
      if (shutdown_) {
        (*s)->CancelRead(kH3RequestRejected);
        (*s)->CancelWrite(kH3RequestRejected);
        continue;
      }
      {
        std::lock_guard lk(mu);
        // Client request streams are numbered 0, 4, 8 and so on. After stream 8 this is 12, and a
        // GOAWAY with 12 says that streams from 12 on won't be handled.
        next_id_ = std::max(next_id_, id + 4);
      }
      auto self = Self();
      if (TryStartTask("http3-request", [self, s = *s] { self->Request(s); })) {
        (*s)->CancelRead(kH3InternalError);
        (*s)->CancelWrite(kH3InternalError);
      }
    }
  }

  void Shutdown() override {
    // Only the first call sends a GOAWAY.
    if (shutdown_.exchange(true)) return;
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = next_id_;
    }
    WriteControl(EncodeGoaway(id));
  }
  void Close() override { conn->CloseWithError(kH3NoError, ""); }
  const quic::ConnectionPtr& Quic() const override { return conn; }
  Result<Datagram> ReceiveDatagram(const ContextPtr& ctx) override { return NextDatagram(ctx); }

  Error Respond(const std::shared_ptr<ServerRequest>& rp, int status, const http2::Fields& fields) {
    ServerRequest& r = *rp;
    {
      std::lock_guard lk(r.mu);
      if (r.responded) return Error::New("http3: response already sent");
      // Claimed under the lock before anything is written, so a second Respond fails instead of
      // sending another head. From here each way out must fire pumped, or Handle would wait
      // forever.
      r.responded = true;
    }
    auto frame = Headers(r.s->StreamID(), ResponseFields(status, fields));
    if (!frame.ok()) {
      r.pumped->Fire();
      return frame.error();
    }
    if (Error e = WriteAll(*r.s, *frame)) {
      r.out->Fail(e);
      r.pumped->Fire();
      return e;
    }
    // The handler's writes go straight into the stream from here on (what it wrote before
    // goes first).
    std::weak_ptr<ServerRequest> weak = rp;
    auto s = r.s;
    r.out->Divert(std::make_shared<DataSink>(
        s,
        [weak, s] {
          // A body that ends while the handler still runs (a tunnel half-closed by the
          // server) ends the stream's sending now, unless trailers are to follow.
          auto r = weak.lock();
          if (!r) return;  // the handler ended the stream already
          // The lock ties the look at the trailers to fin_sent, which Handle reads to decide
          // whether it still has to end the stream.
          std::lock_guard lk(r->mu);
          if (r->trailers.empty()) {
            s->CloseWrite();
            r->fin_sent = true;
          }
        },
        [weak, s](const Error&) {
          auto r = weak.lock();
          if (!r) return;
          std::lock_guard lk(r->mu);
          // A stream whose sending already ended in good order is not reset.
          if (!r->fin_sent) s->CancelWrite(kH3InternalError);
        }));
    r.pumped->Fire();
    Error e;
    return e;
  }

 private:
  void Request(const quic::StreamPtr& s) {
    StreamBuf b(*s);
    auto first = b.PeekVarint();
    if (!first.ok()) return;
    if (opts.unknown_bidi_stream && !IsKnownFrame(first->first)) {
      // Works on a copy, so that when the hook declines, b still holds the type and is parsed as
      // an ordinary request.
      StreamBuf rest = b;
      rest.Consume(first->second);
      if (opts.unknown_bidi_stream(s, first->first, rest.Rest())) return;
    }
    auto r = std::make_shared<ServerRequest>();
    r->s = s;
    r->in = std::make_shared<http2::Body>(opts.body_capacity);
    r->out = std::make_shared<http2::Body>(opts.body_capacity);
    FrameReader reader(opts.max_header_bytes + 64);
    RequestStreamRules rules;
    const uint64_t id = s->StreamID();
    // Before the head: the request fails here, and its handler never runs.
    auto violation = [&](const Error& e) {
      if (IsMessageError(e)) {
        s->CancelRead(kH3MessageError);
        s->CancelWrite(kH3MessageError);
      } else {
        Fail(e);
      }
    };
    for (;;) {
      if (b.Data().empty()) {
        Error e = b.Fill();
        if (!e) continue;
        // The stream was reset or the connection ended, so there is nobody to answer.
        if (!Is(e, errors::EOF_)) return;
        if (!reader.AtFrameBoundary()) {
          return violation(H3Error(kH3FrameError, "request stream ended inside a frame"));
        }
        return violation(H3Error(kH3RequestIncomplete, "request stream ended without a head"));
      }
      RecordReader::Event ev;
      auto n = reader.Feed(b.Data(), ev);
      if (!n.ok()) return violation(n.error());
      if (ev.kind == RecordReader::Kind::kRecord && ev.type == kFrameHeaders) {
        if (Error e = rules.OnFrame(kFrameHeaders)) return violation(e);
        auto fields = Decode(id, ev.value);
        if (!fields.ok()) return violation(fields.error());
        auto req = ParseRequestFields(*fields, opts.settings.enableConnectProtocol);
        if (!req.ok()) return violation(req.error());
        r->req = std::move(*req);
        // Consumed before the copy into the DataSource, which must start at the first byte after
        // the head.
        b.Consume(*n);
        // The body is read straight from the stream by the handler from here on.
        r->in->Attach(std::make_shared<DataSource>(shared_from_this(), s, b, std::move(reader),
                                                   rules, RequestBodyHooks(r)));
        auto self = Self();
        if (Error e = TryStartTask("http3-handler", [self, r] { self->Handle(r); })) {
          s->CancelRead(kH3InternalError);
          s->CancelWrite(kH3InternalError);
          r->in->Fail(e);
        }
        return;
      } else if (Error e = CheckBeforeHead(rules, ev)) {
        return violation(e);
      }
      b.Consume(*n);
    }
  }

  // The request body's reader: the end of the stream is the end of the request; a violation
  // resets the stream or closes the connection.
  DataSource::Hooks RequestBodyHooks(const std::shared_ptr<ServerRequest>& rp) {
    std::weak_ptr<ServerRequest> weak = rp;
    std::weak_ptr<Session> session = shared_from_this();
    DataSource::Hooks hooks;
    hooks.on_end = [weak] {
      if (auto r = weak.lock()) r->request_ended = true;
    };
    // Nothing to do here: the failed read itself carries the error to the body, where the handler
    // meets it.
    hooks.on_error = [](const Error&) {};
    hooks.on_violation = [weak, session](const Error& e) {
      auto r = weak.lock();
      if (IsMessageError(e)) {
        if (r) {
          r->s->CancelRead(kH3MessageError);
          r->s->CancelWrite(kH3MessageError);
        }
      } else if (auto self = session.lock()) {
        self->Fail(e);
      }
    };
    return hooks;
  }

  void Handle(const std::shared_ptr<ServerRequest>& r) {
    // Lives on this stack, so the handler may use the reference only until it returns.
    ServerStreamImpl st(Self(), r);
    handler_(st);
    // A handler that returned without an answer gets a 500 sent for it, so the client isn't left
    // waiting.
    if (!st.Responded()) Respond(r, 500, {});
    // Without trailers this close ends the stream's sending through the sink and sets fin_sent.
    // With trailers the sink leaves the stream open, and they are written below.
    r->out->CloseWrite();
    r->pumped->Wait();
    http2::Fields trailers;
    {
      std::lock_guard lk(r->mu);
      trailers = std::move(r->trailers);
    }
    // A failed body leads to a reset instead of a normal end, so that the client can't take a cut
    // response for a whole one.
    bool ok = !r->out->Failed();
    bool fin_sent;
    {
      std::lock_guard lk(r->mu);
      fin_sent = r->fin_sent;
    }
    if (!fin_sent) {  // else the sending ended with the body
      if (ok && !trailers.empty()) {
        auto frame = Headers(r->s->StreamID(), trailers);
        ok = frame.ok() && !WriteAll(*r->s, *frame);
      }
      if (ok) {
        r->s->CloseWrite();
      } else {
        r->s->CancelWrite(kH3InternalError);
      }
    }
    if (!r->request_ended) {
      // The response is whole: the rest of the request is not needed (RFC 9114 section 4.1).
      r->s->CancelRead(kH3NoError);
      r->in->Fail(errors::NetClosing);
    }
  }

  http2::ServerHandler handler_;
  std::atomic<bool> shutdown_{false};
  uint64_t next_id_ = 0;
};

net::Addr ServerStreamImpl::RemoteAddr() const { return c_->conn->RemoteAddr(); }
net::Addr ServerStreamImpl::LocalAddr() const { return c_->conn->LocalAddr(); }
Error ServerStreamImpl::Respond(int status, const http2::Fields& fields) {
  return c_->Respond(r_, status, fields);
}
const quic::ConnectionPtr& ServerStreamImpl::Quic() const { return c_->conn; }
Error ServerStreamImpl::SendDatagram(ByteView payload) {
  return c_->conn->SendDatagram(EncodeHTTPDatagram(r_->s->StreamID(), payload));
}

}  // namespace

uint64_t ClientConnection::StreamID(const http2::ClientStream& stream) {
  // The cast is unchecked: the stream must be one that a ClientConnection of this implementation
  // opened.
  return static_cast<const ClientStreamImpl&>(stream).ID();
}

Result<ClientConnectionPtr> NewClientConnection(const ContextPtr& ctx, quic::ConnectionPtr conn,
                                                Options options) {
  auto c = std::make_shared<ClientImpl>(std::move(conn), std::move(options));
  auto fail = [&](Error e) -> Result<ClientConnectionPtr> {
    // Closes the connection on each failed setup, so a caller that gets an error has no half-open
    // connection to clean up.
    c->conn->CloseWithError(kH3NoError, "");
    return e;
  };
  if (Error e = c->Start()) return fail(e);
  if (Error e = c->StartBidi()) return fail(e);
  if (c->opts.skip_settings_wait) return ClientConnectionPtr(c);
  // Ends on the first of four events: SETTINGS, the caller's context, the end of the connection or
  // the timeout. The checks below then go by cause, with SETTINGS first, so an arrival just before
  // the timeout still succeeds.
  Select()
      .Done(c->settings_)
      .Done(ctx->Done())
      .Done(c->conn->Context()->Done())
      .Until(After(c->opts.settings_timeout))
      .Run();
  if (c->settings_->Fired()) return ClientConnectionPtr(c);
  if (Error e = c->conn->Err()) return fail(e);
  if (Error e = ctx->Err()) return fail(e);
  return fail(Error::New("http3: no SETTINGS from the server"));
}

// Blocks until the connection ends. on_start runs before the first request is accepted, so the
// owner knows the connection by the time handlers run.
void ServeConn(quic::ConnectionPtr conn, http2::ServerHandler handler, Options options,
               std::function<void(const ServerConnPtr&)> on_start) {
  auto s = std::make_shared<ServerImpl>(conn, std::move(handler), std::move(options));
  if (Error e = s->Start()) {
    conn->CloseWithError(kH3InternalError, e.Text());
    return;
  }
  if (on_start) on_start(s);
  s->Run();
  conn->CloseWithError(kH3NoError, "");
}

Error Server::Serve(quic::ListenerPtr ln) {
  {
    // The check and the insertion share one lock with Close: either Close finds this listener in
    // the list, or Serve sees closed and shuts it itself.
    std::lock_guard lk(shared_->mu);
    if (shared_->closed) {
      ln->Close();
      return quic::ErrServerClosed;
    }
    shared_->listeners.push_back(ln);
  }
  for (;;) {
    auto c = ln->Accept(Background());
    if (!c.ok()) return c.error();
    // Captures the shared state instead of the server, because a connection's task may outlive the
    // Server object.
    auto on_start = [shared = shared_](const ServerConnPtr& sc) {
      std::lock_guard lk(shared->mu);
      std::erase_if(shared->conns, [](const std::weak_ptr<ServerConn>& w) { return w.expired(); });
      shared->conns.push_back(sc);
      // Catches a connection that registers after Close took the list and would otherwise miss its
      // GOAWAY.
      if (shared->closed) sc->Shutdown();
    };
    if (TryStartTask("http3-conn", [c = *c, h = handler_, o = options_, on_start] {
          ServeConn(c, h, o, on_start);
        })) {
      (*c)->CloseWithError(kH3InternalError, "");
    }
  }
}

void Server::Close() {
  std::vector<quic::ListenerPtr> lns;
  std::vector<std::weak_ptr<ServerConn>> conns;
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
    // The lists are taken out under the lock and worked on without it, as on_start needs the same
    // lock while the waits below are running.
    lns.swap(shared_->listeners);
    conns.swap(shared_->conns);
  }
  std::vector<ServerConnPtr> live;
  for (auto& w : conns)
    if (auto c = w.lock()) live.push_back(std::move(c));
  // GOAWAY first, and a moment for it to reach the clients (and for connections that end by
  // themselves); then the closes, which go out before the listener's socket closes.
  for (auto& c : live) c->Shutdown();
  const TimePoint grace = After(std::chrono::milliseconds(500));
  // All waits share one point in time, so ten connections together take at most about half a
  // second, not ten times that.
  for (auto& c : live) c->Quic()->Context()->Done()->WaitUntil(grace);
  for (auto& c : live) c->Close();
  const TimePoint deadline = After(std::chrono::seconds(1));
  for (auto& c : live) c->Quic()->Context()->Done()->WaitUntil(deadline);
  for (auto& ln : lns) ln->Close();
}

// ---- round tripper ----

Result<ClientConnectionPtr> RoundTripper::Connection(const ContextPtr& ctx,
                                                     const std::string& authority) {
  // Held through the whole dial, so a second caller for the same authority waits and then finds
  // the stored connection instead of dialing again. It is taken before mu_, which stays free
  // during the dial for Forget and Close.
  std::lock_guard lk(dial_mu_);
  {
    std::lock_guard l2(mu_);
    if (closed_) return Error::New("http3: transport closed");
    auto it = conns_.find(authority);
    if (it != conns_.end()) {
      if (!it->second->Broken()) return it->second;
      it->second->Close();
      conns_.erase(it);
    }
  }
  auto q = dial_(ctx, authority);
  if (!q.ok()) return q.error();
  auto c = NewClientConnection(ctx, *q, options_);
  if (!c.ok()) return c.error();
  std::lock_guard l2(mu_);
  // Close may have run during the dial. Without this second look the new connection would enter a
  // map that Close has already emptied.
  if (closed_) {
    (*c)->Close();
    return Error::New("http3: transport closed");
  }
  conns_[authority] = *c;
  return *c;
}

// Tries at most twice: again after refused early data, or on a fresh connection when the first one
// turned out to be broken. An error on a connection that still works goes to the caller at once.
Result<http2::ClientStreamPtr> RoundTripper::Open(const ContextPtr& ctx,
                                                  const http2::RequestHead& head,
                                                  std::shared_ptr<http2::Body> body) {
  for (int attempt = 0;; ++attempt) {
    auto c = Connection(ctx, head.authority);
    if (!c.ok()) {
      if (attempt == 0 && !ctx->Err() && Is(c.error(), quic::ErrZeroRTTRejected)) continue;
      return c.error();
    }
    auto s = (*c)->Open(head, body);
    if (s.ok() || attempt > 0 || !(*c)->Broken()) return s;
    Forget(head.authority);
  }
}

Result<Response> RoundTripper::RoundTrip(const ContextPtr& ctx, const http2::RequestHead& head,
                                         ByteView body, size_t max_body) {
  for (int attempt = 0;; ++attempt) {
    auto c = Connection(ctx, head.authority);
    if (!c.ok()) {
      // Early data refused while the connection was being set up: nothing of this request
      // went out, and the dialer's next connection makes a full handshake.
      if (attempt == 0 && !ctx->Err() && Is(c.error(), quic::ErrZeroRTTRejected)) continue;
      return c.error();
    }
    std::shared_ptr<http2::Body> req_body;
    // A GET or HEAD without a body passes none, so Open ends the stream right after the head.
    // Other methods get a body even when it is empty.
    if (!body.empty() || (head.method != "GET" && head.method != "HEAD")) {
      // The capacity holds the whole body, so it can be written before anything drains it; the
      // extra byte keeps the capacity above zero for an empty one.
      req_body = std::make_shared<http2::Body>(body.size() + 1);
      if (!body.empty()) req_body->Write(body);
      req_body->CloseWrite();
    }
    auto s = (*c)->Open(head, req_body);
    Result<http2::ResponseHead> res = s.ok() ? (*s)->WaitResponse(ctx) : s.error();
    if (!res.ok()) {
      // One retry at most, and none once the context ended. The request body is built anew from
      // the caller's bytes on each pass.
      const bool retry = attempt == 0 && !ctx->Err() &&
                         ((*c)->Broken() || Is(res.error(), quic::ErrZeroRTTRejected));
      if (!retry) return res.error();
      Forget(head.authority);
      continue;
    }
    Response out;
    out.status = res->status;
    out.fields = std::move(res->fields);
    // Cancels the stream when the context ends, which wakes a body read that is blocked below.
    auto stop = AfterFunc(ctx, [st = *s] { st->Cancel(); });
    uint8_t buf[16384];
    Error err;
    for (;;) {
      auto n = (*s)->ResponseBody()->Read(buf);
      // Checked before the bytes are added, so out.body stays within max_body. With a limit of
      // 20,000, a read of 16,384 is kept and a following one of 5,000 fails; a body of exactly
      // 20,000 passes.
      if (out.body.size() + n.n > max_body) {
        err = kBodyTooLarge;
        break;
      }
      // Added before the error is looked at, because the last read may bring bytes along with the
      // end.
      out.body.insert(out.body.end(), buf, buf + n.n);
      if (n.err) {
        if (!Is(n.err, errors::EOF_)) err = ctx->Err() ? ctx->Err() : n.err;
        break;
      }
    }
    stop();
    if (err) {
      (*s)->Cancel();
      return err;
    }
    return out;
  }
}

void RoundTripper::Forget(const std::string& authority) {
  ClientConnectionPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(authority);
    if (it == conns_.end()) return;
    c = std::move(it->second);
    conns_.erase(it);
  }
  // Closed after mu_ was released, so that other authorities aren't held up by it.
  c->Close();
}

void RoundTripper::Close() {
  std::map<std::string, ClientConnectionPtr> all;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the swap, so a dial in progress sees it in its second check and
    // closes its own connection.
    closed_ = true;
    all.swap(conns_);
  }
  for (auto& [k, c] : all) c->Close();
}

}  // namespace torvane::transport::http3

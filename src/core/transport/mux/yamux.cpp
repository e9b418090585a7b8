// yamux framing: version (0), type (1), flags (2), stream id (4), length (4), all big-endian,
// then the payload of a data frame. Types: data, window update (length = window added), ping
// (length = opaque value), go away (length = reason). Flags: SYN opens a stream, ACK answers
// it, FIN ends one direction, RST aborts. Every stream starts with a 256 KiB window each way.
#include <algorithm>

#include "core/common/runtime/assert.h"
#include "core/transport/mux/framed.h"

namespace torvane::transport::mux {

namespace yamuxwire {

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

constexpr uint32_t kInitialWindow = 256 * 1024;
constexpr size_t kMaxFrame = 64 * 1024;

const Error ErrInvalidVersion = Error::Sentinel("yamux: invalid protocol version");
const Error ErrInvalidType = Error::Sentinel("yamux: invalid msg type");
const Error ErrStreamReset = Error::Sentinel("stream reset");

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int. The bytes 00 04 00 00 give 262144.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Adds the wire format and the receive-window accounting to FramedSession, whose mu_ guards
// streams_. The lock is held only around table lookups and updates, not across a carrier read or
// write, so entries are looked up again after each gap.
class YamuxSession final : public detail::FramedSession {
 public:
  using FramedSession::FramedSession;

  Error SendData(uint32_t id, std::span<const uint8_t> p, const WriteGate& gate) override {
    return Frame(kData, 0, id, static_cast<uint32_t>(p.size()), p, &gate);
  }
  // FIN rides on a window update of length 0, which ends our direction without granting credit.
  Error SendFin(uint32_t id) override { return Frame(kWindowUpdate, kFIN, id, 0); }
  // Picks the closing frame from which side has finished: RST if the peer has not, FIN if only the
  // peer has, nothing if both have. An id with no entry counts as unfinished.
  void StreamClosed(uint32_t id, bool fin_sent, size_t) override {
    bool remote_fin = false;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(id);
      if (it != streams_.end()) {
        remote_fin = it->second.remote_fin;
        streams_.erase(it);
      }
    }
    if (IsClosed()) return;
    // Closed before the peer ended its side: it is told to stop sending, since nobody reads.
    if (!remote_fin) {
      Frame(kWindowUpdate, kRST, id, 0);
    } else if (!fin_sent) {
      Frame(kWindowUpdate, kFIN, id, 0);
    }
  }
  void Consumed(uint32_t id, size_t n) override {
    uint32_t delta = 0;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      auto& e = it->second;
      e.consumed += n;
      // Updates are batched until half a window (131072 bytes) has been read. With 100000 consumed
      // nothing is sent; at 140000 one update announces all 140000, and counting restarts from
      // there.
      if (e.consumed - e.announced < kInitialWindow / 2) return;
      delta = static_cast<uint32_t>(e.consumed - e.announced);
      e.announced = e.consumed;
      // Widened before the update is sent, so data the peer sends on the new credit is not
      // measured against the old window.
      e.recv_window += delta;
    }
    Frame(kWindowUpdate, 0, id, delta);
  }
  size_t MaxFrame() const override { return kMaxFrame; }

 protected:
  Error ReadFrames() override {
    for (;;) {
      uint8_t h[12];
      if (Error e = ReadExact(h)) return e;
      if (h[0] != 0) return ErrInvalidVersion;
      const uint8_t type = h[1];
      const uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
      const uint32_t sid = Be32(h + 4);
      const uint32_t len = Be32(h + 8);
      switch (type) {
        case kData:
        case kWindowUpdate:
          if (Error e = OnStreamFrame(type, flags, sid, len)) return e;
          break;
        case kPing:
          // The answer echoes the opaque value. Only SYN pings are answered, otherwise two peers
          // would answer each other's answers forever.
          if (flags & kSYN) Frame(kPing, kACK, 0, len);
          break;
        case kGoAway: MarkGoAway(); break;
        default: return ErrInvalidType;
      }
    }
  }
  Error SendOpen(uint32_t id) override { return Frame(kWindowUpdate, kSYN, id, 0); }
  void SendKeepAlive() override { Frame(kPing, kSYN, 0, ++ping_id_); }
  void SendGoAway() override { Frame(kGoAway, 0, 0, 0); }
  int64_t InitialCredit() const override { return kInitialWindow; }
  uint64_t InitialRecvWindow() const override { return kInitialWindow; }
  Duration KeepAliveInterval() const override { return seconds(30); }
  // Our pings are answered even by a peer that sends none of its own, so three unanswered
  // intervals mean the carrier is gone.
  Duration KeepAliveTimeout() const override { return seconds(90); }

 private:
  // The order matters: SYN first, so the same frame can carry data for the stream it opens, then
  // the payload or credit, then FIN and RST, so that bytes sent with a FIN arrive before the end.
  Error OnStreamFrame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len) {
    if (flags & kSYN) {
      if (AddIncoming(sid)) {
        Frame(kWindowUpdate, kACK, sid, 0);
      } else if (!Find(sid)) {
        Frame(kWindowUpdate, kRST, sid, 0);  // refused
      }
    }
    auto s = Find(sid);
    if (type == kData) {
      // The payload must still be taken off the carrier, or the next header would be read from the
      // middle of it.
      if (!s) return Skip(len);
      uint64_t window = 0;
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) window = it->second.recv_window;
      }
      // Checked before the payload is read; the error leaves the read loop, not just this stream.
      if (len > window) return detail::ErrWindowExceeded;
      auto kept = ReadInto(s, len, kInitialWindow);
      if (!kept.ok()) return kept.error();
      std::lock_guard lk(mu_);
      // StreamClosed may have erased the entry while the payload was being read.
      auto it = streams_.find(sid);
      if (it != streams_.end()) {
        // Checked against the window above; readers since then only widened it.
        TORVANE_ASSERT(it->second.recv_window >= len, "yamux: a receive window went negative");
        it->second.recv_window -= len;
      }
    } else if (s && len > 0) {
      s->AddCredit(len);
    }
    if (!s) return Error();
    if (flags & kFIN) {
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(sid);
        // Recorded before RemoteFin, so a close prompted by the end of the stream does not answer
        // with RST.
        if (it != streams_.end()) it->second.remote_fin = true;
      }
      s->RemoteFin();
    }
    if (flags & kRST) s->Fail(ErrStreamReset);
    return Error();
  }

  Error Frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len,
              std::span<const uint8_t> payload = {}, const WriteGate* gate = nullptr) {
    // Without a payload, len is a plain number (credit or ping value); with one, a mismatch would
    // misalign every later frame.
    TORVANE_ASSERT(payload.empty() || payload.size() == len,
                   "yamux: a frame's length differs from its payload");
    uint8_t h[12] = {0, type, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    PutBe32(h + 4, sid);
    PutBe32(h + 8, len);
    return gate ? WriteData(h, payload, *gate) : WriteFrame(h, payload);
  }

  std::atomic<uint32_t> ping_id_{0};
};

}  // namespace yamuxwire

Result<SessionPtr> NewYamuxSession(net::ConnPtr carrier, bool client) {
  auto s = std::make_shared<yamuxwire::YamuxSession>(std::move(carrier), client);
  if (Error e = s->Start()) return e;
  return SessionPtr(s);
}

}  // namespace torvane::transport::mux

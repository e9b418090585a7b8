// smux framing: version (1), command (1), length (2, little-endian), stream id (4,
// little-endian), then length bytes. Version 2 adds window updates (command 4: the receiver's
// consumed count and its window, both 4 bytes little-endian), so each stream has its own
// window; version 1 only has the session's shared receive buffer.
#include <algorithm>

#include "core/common/runtime/assert.h"
#include "core/transport/mux/framed.h"

namespace torvane::transport::mux {

namespace smuxwire {

enum Cmd : uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };

// A new stream's window in version 2 before any update: what a sender may assume of its peer.
constexpr uint32_t kInitialWindow = 256 * 1024;

const Error ErrInvalidProtocol = Error::Sentinel("smux: invalid protocol");

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

class SmuxSession final : public detail::FramedSession {
 public:
  SmuxSession(net::ConnPtr carrier, bool client, int version, const SmuxConfig& config)
      : FramedSession(std::move(carrier), client), config_(config), version_(version) {
    if (client) next_id_ = 3;  // the first id a client hands out
  }

  Error SendData(uint32_t id, std::span<const uint8_t> p, const WriteGate& gate) override {
    return Frame(kPSH, id, p, &gate);
  }
  Error SendFin(uint32_t id) override { return Frame(kFIN, id); }
  void StreamClosed(uint32_t id, bool fin_sent, size_t dropped) override {
    {
      std::lock_guard lk(mu_);
      streams_.erase(id);
      if (version_ == 1) Release(dropped);
    }
    if (!fin_sent && !IsClosed()) Frame(kFIN, id);
  }
  void Consumed(uint32_t id, size_t n) override {
    uint32_t consumed = 0;
    {
      std::lock_guard lk(mu_);
      if (version_ == 1) {
        Release(n);
        return;
      }
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      auto& e = it->second;
      e.consumed += n;
      // Announced early enough for a peer that still assumes the initial window.
      if (e.consumed - e.announced < std::min(config_.stream_buffer, kInitialWindow) / 2) return;
      e.announced = e.consumed;
      consumed = static_cast<uint32_t>(e.consumed);
    }
    uint8_t upd[8];
    PutLe32(upd, consumed);
    PutLe32(upd + 4, config_.stream_buffer);
    Frame(kUPD, id, upd);
  }
  size_t MaxFrame() const override { return config_.max_frame; }

 protected:
  Error ReadFrames() override {
    for (;;) {
      uint8_t h[8];
      if (Error e = ReadExact(h)) return e;
      {
        std::lock_guard lk(mu_);
        if (version_ == 0 && (h[0] == 1 || h[0] == 2)) version_ = h[0];
        if (h[0] != version_) return ErrInvalidProtocol;
      }
      const uint8_t cmd = h[1];
      const size_t len = static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8;
      const uint32_t sid = Le32(h + 4);
      switch (cmd) {
        case kSYN:
          if (Error e = Skip(len)) return e;
          if (!AddIncoming(sid) && !Find(sid)) Frame(kFIN, sid);  // refused
          break;
        case kFIN:
          if (Error e = Skip(len)) return e;
          if (auto s = Find(sid)) s->RemoteFin();
          break;
        case kPSH: {
          auto s = Find(sid);
          if (!s) {
            if (Error e = Skip(len)) return e;
            break;
          }
          if (version_ == 2) {
            auto kept = ReadInto(s, len, RecvLimit());
            if (!kept.ok()) return kept.error();
            break;
          }
          // Version 1: the session's buffer is shared; wait for readers to free room.
          {
            std::unique_lock lk(mu_);
            stalled_ = true;
            // A frame larger than the whole buffer waits for an empty one, not forever.
            space_cv_.wait(lk, [&] {
              return buffered_ + len <= config_.receive_buffer || buffered_ == 0 || closed_;
            });
            stalled_ = false;
            last_recv_ = Now().time_since_epoch().count();
          }
          auto kept = ReadInto(s, len, std::max(config_.receive_buffer, len));
          if (!kept.ok()) return kept.error();
          std::lock_guard lk(mu_);
          buffered_ += *kept;
          break;
        }
        case kNOP:
          if (Error e = Skip(len)) return e;
          break;
        case kUPD: {
          if (version_ != 2 || len != 8) return ErrInvalidProtocol;
          uint8_t b[8];
          if (Error e = ReadExact(b)) return e;
          if (auto s = Find(sid)) s->PeerWindow(Le32(b), Le32(b + 4));
          break;
        }
        default: return ErrInvalidProtocol;
      }
    }
  }
  Error SendOpen(uint32_t id) override { return Frame(kSYN, id); }
  void SendKeepAlive() override { Frame(kNOP, 0); }
  int64_t InitialCredit() const override {
    return version_ == 2 ? kInitialWindow : Stream::kUnlimited;
  }
  uint64_t InitialRecvWindow() const override { return RecvLimit(); }
  Duration KeepAliveInterval() const override {
    return config_.keep_alive ? config_.keep_alive_interval : Duration::zero();
  }
  Duration KeepAliveTimeout() const override {
    return config_.keep_alive ? config_.keep_alive_timeout : Duration::zero();
  }

 private:
  // What a stream may hold (version 2): its window, and never less than the initial one a
  // peer may fill before it has heard of ours.
  uint32_t RecvLimit() const { return std::max(config_.stream_buffer, kInitialWindow); }
  // Under mu_: n bytes of the shared buffer are free again.
  void Release(size_t n) {
    buffered_ -= std::min(buffered_, n);
    space_cv_.notify_all();
  }
  Error Frame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload = {},
              const WriteGate* gate = nullptr) {
    TORVANE_ASSERT(payload.size() <= 0xffff, "smux: a frame longer than its length field");
    uint8_t h[8];
    {
      std::lock_guard lk(mu_);
      h[0] = static_cast<uint8_t>(version_ == 0 ? 1 : version_);
    }
    h[1] = cmd;
    h[2] = static_cast<uint8_t>(payload.size());
    h[3] = static_cast<uint8_t>(payload.size() >> 8);
    PutLe32(h + 4, sid);
    return gate ? WriteData(h, payload, *gate) : WriteFrame(h, payload);
  }

  const SmuxConfig config_;
  int version_;          // under mu_; 0 until the client's first frame (server)
  size_t buffered_ = 0;  // under mu_: bytes waiting in the streams (version 1)
};

}  // namespace smuxwire

Result<SessionPtr> NewSmuxSession(net::ConnPtr carrier, bool client, int version) {
  return NewSmuxSession(std::move(carrier), client, version, SmuxConfig{});
}

Result<SessionPtr> NewSmuxSession(net::ConnPtr carrier, bool client, int version,
                                  const SmuxConfig& config) {
  if (client ? (version != 1 && version != 2) : (version < 0 || version > 2))
    return Errorf("smux: unsupported version %d", version);
  if (config.max_frame == 0 || config.max_frame > 65535)
    return Errorf("smux: max frame size %zu is out of range", config.max_frame);
  if (config.receive_buffer == 0 || config.stream_buffer == 0 ||
      (config.keep_alive && config.keep_alive_interval <= Duration{0}))
    return Error::New("smux: buffers and the keep-alive interval must be positive");
  auto s = std::make_shared<smuxwire::SmuxSession>(std::move(carrier), client, version, config);
  if (Error e = s->Start()) return e;
  return SessionPtr(s);
}

}  // namespace torvane::transport::mux

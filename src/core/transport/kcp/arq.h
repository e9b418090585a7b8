#pragma once
// The KCP automatic-repeat-request engine: segments of a 24-byte little-endian header
// (conversation, command, fragment, window, timestamp, sequence, unacknowledged, length) and
// data, send and receive windows, retransmission on time-out and fast resend, and the no-delay
// modes. It holds no socket and no clock: the owner feeds packets in, calls Flush at the
// interval, and sends what the output function is given. Not thread-safe.
//
// Nothing a peer sends drives an allocation: only segments inside our receive window are
// kept, each no longer than the packet that brought it, and acknowledgements waiting for the
// next flush are capped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace torvane::transport::kcp {

inline constexpr size_t kOverhead = 24;

class Arq {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;
  Arq(uint32_t conv, Output output);

  // Queues bytes to send (stream mode: they join the last queued segment while it has room).
  void Send(std::span<const uint8_t> data);
  // Moves up to p.size() received bytes into p; the count.
  size_t Recv(std::span<uint8_t> p);
  size_t Readable() const { return readable_; }
  // Takes one packet of segments; false when it is not ours or malformed (nothing is kept
  // from a malformed tail).
  bool Input(std::span<const uint8_t> packet, uint32_t now_ms);
  // Sends acknowledgements, window probes, new and due segments.
  void Flush(uint32_t now_ms, bool acks_only = false);

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindows(uint32_t snd, uint32_t rcv);
  // The largest packet handed to the output (at least 50 and kOverhead + 1).
  bool SetMtu(uint32_t mtu);
  void SetStream(bool on) { stream_ = on; }

  uint32_t Interval() const { return interval_; }
  uint32_t Conv() const { return conv_; }
  uint32_t SendWindow() const { return snd_wnd_; }
  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // A segment was sent this many times without an acknowledgement: the link is dead.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0, sn = 0, una = 0;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<uint8_t> data;
  };

  void Encode(const Segment& s, uint32_t len);
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(Segment&& s);
  void MoveToQueue();
  uint16_t WndUnused() const;
  void PutOut();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400, mss_ = 1400 - kOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0, rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0;
  uint32_t probe_ = 0, ts_probe_ = 0, probe_wait_ = 0;
  uint32_t interval_ = 100;
  int nodelay_ = 0;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false;
  bool stream_ = false;
  bool dead_ = false;
  uint32_t current_ = 0;

  std::deque<Segment> snd_queue_;
  std::deque<Segment> snd_buf_;
  std::deque<Segment> rcv_queue_;
  size_t rcv_front_off_ = 0;  // bytes of rcv_queue_.front() already read
  size_t readable_ = 0;
  std::map<uint32_t, Segment> rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // sn, ts
  std::vector<uint8_t> out_;
};

}  // namespace torvane::transport::kcp

#pragma once
// The "xtls-rprx-vision" flow of VLESS. A connection that carries a TLS session of its own (the
// application's TLS inside the outer TLS to the proxy server) is framed while the inner
// handshake is in flight, so that the sizes of the inner handshake records do not show on the
// wire; when the inner TLS starts its application data framing ends, and when the inner session
// is TLS 1.3 with an eligible suite both directions switch to the raw connection beneath the
// outer layer, so the inner records are not encrypted twice.
//
//   frame: UUID (16, first frame of each side only) | command (1) | content length (2)
//          | padding length (2) | content | padding (zeros)
//
// Commands: 0 padding-continue (another frame follows), 1 padding-end (unframed inner traffic
// on the outer connection follows), 2 padding-direct (unframed inner traffic on the raw
// connection follows). The same connection type serves the client and the server.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::vless::vision {

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;

// A write of this size or longer is cut into pieces (8192 less the longest header).
inline constexpr size_t kReshapeLimit = 8192 - 21;

// "failed to use vision, maybe "tls" is not enable and "encryption" is empty"
extern const Error ErrNoOuterLayer;
// "XTLS Vision based on TLS 1.3 outer connection"
extern const Error ErrOuterNotTLS13;

// The name of a TLS 1.3 suite ("" when it is not one of the five), and whether the flow may
// switch to direct mode under it (all but TLS_AES_128_CCM_8_SHA256).
std::string_view CipherSuiteName(uint16_t suite);
bool DirectEligible(uint16_t suite);

// A layer beneath VLESS that the flow can look through: it gives up, once, the bytes it
// decrypted and has not handed out, and the bytes it received and has not decrypted, and names
// the connection it reads and writes. The engine's TLS connection is recognised as it is; other
// encrypting layers implement this.
class OuterLayer {
 public:
  virtual ~OuterLayer() = default;
  virtual std::vector<uint8_t> TakeDecrypted() = 0;
  virtual std::vector<uint8_t> TakeUndecrypted() = 0;
  virtual net::ConnPtr RawConn() const = 0;
};

// What the TLS filter learnt from the traffic it has seen. Guarded by the connection's mutex.
struct FilterState {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  bool enable_xtls = false;
  uint16_t cipher = 0;
  uint16_t remaining_server_hello = 0;

  // Looks at one chunk of inner traffic (a write, or content read) for the inner client and
  // server hello and the TLS version and suite the server chose.
  void Filter(std::span<const uint8_t> chunk);
};

// A random padding length for content of this size: none from 900 bytes on; else, with long
// padding, enough to make content and padding 900 to 1399 bytes, or 0 to 255 bytes.
size_t PaddingLength(size_t content, bool long_padding);

// One frame: the header (with the UUID when uuid_slot still holds it, which is then cleared),
// the content and the padding, built in one pooled buffer.
pool::Buffer ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                          std::optional<std::array<uint8_t, 16>>& uuid_slot, bool long_padding);

// The pieces a framed write is cut into: whole below kReshapeLimit; else, while the rest is
// that long, cut at the last 17 03 03 of the rest when it lies in 21..kReshapeLimit, else at
// 4096. Every piece but the last is shorter than kReshapeLimit.
std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> data);

// Counts for diagnostics and tests: connections whose writes, and whose reads, went direct.
uint64_t DirectWriteCount();
uint64_t DirectReadCount();

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr vless_conn, net::ConnPtr raw, std::shared_ptr<OuterLayer> outer,
       std::array<uint8_t, 16> uuid);

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return vless_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return vless_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  // For the relay: once the flow no longer changes bytes in a direction, the raw connection
  // may be used directly in it.
  std::shared_ptr<net::Conn> Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return write_direct_.load(); }
  bool ReaderPossiblyReplaceable() const override { return read_framed_.load(); }
  bool WriterPossiblyReplaceable() const override { return write_framed_.load(); }
  std::optional<bool> NeedHandshake() const override { return !uuid_sent_.load(); }

  // Where the flow stands, for tests and diagnostics.
  bool ReadDirect() const { return read_direct_.load(); }
  bool WriteDirect() const { return write_direct_.load(); }
  bool ReadFramed() const { return read_framed_.load(); }
  bool WriteFramed() const { return write_framed_.load(); }
  FilterState Filter() const;

 private:
  net::IoResult ReadFramedLocked(std::span<uint8_t> p);
  // Hands out what fits of held bytes; true when some were.
  size_t TakeHeld(std::vector<uint8_t>& held, size_t& pos, std::span<uint8_t> p);
  net::IoResult WriteFramedLocked(std::span<const uint8_t> p);
  bool DirectMode() const;

  net::ConnPtr vless_;
  net::ConnPtr raw_;
  std::shared_ptr<OuterLayer> outer_;
  std::array<uint8_t, 16> uuid_;

  mutable Mutex filter_mu_;
  FilterState filter_;

  // Read side (one reader at a time, under read_mu_).
  Mutex read_mu_;
  std::vector<uint8_t> surplus_;  // content read beyond the caller's buffer
  size_t surplus_pos_ = 0;
  size_t remaining_content_ = 0;
  size_t remaining_padding_ = 0;
  bool expect_uuid_ = true;
  uint8_t last_command_ = kCommandPaddingContinue;
  std::optional<std::vector<uint8_t>> drain_plain_;  // taken from the outer layer at the switch
  size_t drain_plain_pos_ = 0;
  std::optional<std::vector<uint8_t>> drain_raw_;
  size_t drain_raw_pos_ = 0;
  bool plain_detached_ = false;
  bool raw_detached_ = false;
  Error read_err_;  // sticky after a bad UUID or command
  std::atomic<bool> read_framed_{true};
  std::atomic<bool> read_direct_{false};
  std::atomic<bool> last_direct_{false};

  // Write side (one writer at a time, under write_mu_).
  Mutex write_mu_;
  std::optional<std::array<uint8_t, 16>> uuid_slot_;
  std::atomic<bool> uuid_sent_{false};
  std::atomic<bool> write_framed_{true};
  std::atomic<bool> write_direct_{false};
};

// Wraps the VLESS connection in the flow. outer is the connection beneath VLESS, where the
// outer TLS layer is looked for: the engine's TLS connection or an OuterLayer, possibly under
// wrappers whose reads pass through. Fails with ErrNoOuterLayer when there is none and with
// ErrOuterNotTLS13 when the outer TLS is not TLS 1.3.
Result<std::shared_ptr<Conn>> NewConn(net::ConnPtr vless_conn, const net::ConnPtr& outer,
                                      std::array<uint8_t, 16> uuid);

}  // namespace torvane::transport::vless::vision

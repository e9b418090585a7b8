#pragma once
// The server name of a QUIC connection, from the ClientHello its Initial packets carry.
//
// The sniffer works through the session's sender: every client datagram of a new UDP session
// passes the wrapper, which decrypts Initial packets (version 1 and draft 29, whose keys follow
// from the packet itself), gathers their CRYPTO data into one 16 KiB stream buffer, and parses
// the ClientHello once it is whole, also when it spans several packets arriving in any order.
// The first datagram it cannot use ends sniffing for the session; datagrams are always passed
// on unchanged. The session's dialing task waits in DoSniff (at most 3 s) for the name.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/common/pool/pool.h"
#include "core/common/runtime/signal.h"
#include "core/constant/packet.h"
#include "core/sniffer/base.h"

namespace torvane::sniffer {

// How long a new session waits for the name before it dials without one.
inline constexpr Duration kQuicSniffWait = std::chrono::seconds(3);

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(utils::IntRanges<uint16_t> ports)
      : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  // One datagram is not enough: the sniffer works only through WrapperSender.
  Result<std::string> SniffData(std::span<const uint8_t>) override { return ErrUnsupported; }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;
};

class QuicPacketSender final : public constant::PacketSender {
 public:
  QuicPacketSender(constant::PacketSenderPtr inner, constant::sniffer::ReplaceDomain replace);
  ~QuicPacketSender() override;

  // Looks at the datagram while sniffing goes on, then hands it to the wrapped sender.
  void Send(constant::PacketAdapterPtr packet) override;
  // Waits for the name (at most kQuicSniffWait), applies it, then the wrapped sender's DoSniff.
  Error DoSniff(constant::Metadata& metadata) override;
  // Closes the wrapped sender and ends sniffing.
  void Close() override;
  void AddMapping(const constant::Metadata& original, const constant::Metadata& metadata) override {
    inner_->AddMapping(original, metadata);
  }
  void Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override {
    inner_->Process(std::move(pc), std::move(wb));
  }
  net::IP RestoreReadFrom(const net::IP& ip) override { return inner_->RestoreReadFrom(ip); }

  // One client datagram, as Send inspects it: an error ends sniffing. Exposed for tests.
  void Inspect(std::span<const uint8_t> datagram);
  bool Ended() const;
  std::optional<std::string> Found() const;

 private:
  Error ReadQuicData(std::span<const uint8_t> datagram);
  // Stores one CRYPTO frame's bytes at their offset; false when sniffing has ended meanwhile.
  bool StoreCrypto(uint64_t offset, std::span<const uint8_t> bytes);
  Error TryAssemble();
  void End();
  void EndLocked();

  const constant::PacketSenderPtr inner_;
  const constant::sniffer::ReplaceDomain replace_;
  mutable std::mutex mu_;  // guards the fields below; never held across a call that waits
  utils::IntRanges<uint64_t> ranges_;  // received parts of the CRYPTO stream, inclusive ends
  pool::Buffer buffer_;                // the CRYPTO stream, taken at the first CRYPTO frame
  size_t used_ = 0;                    // highest end offset seen
  std::optional<std::string> result_;
  bool closed_ = false;
  Signal done_;  // fired once, when sniffing ends
};

}  // namespace torvane::sniffer

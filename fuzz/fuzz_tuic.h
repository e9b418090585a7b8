/*
 * Lets code that needs a QUIC connection run in memory, with no socket or peer behind it. Opening
 * or accepting a stream and receiving a datagram fail at once instead of blocking. Outgoing
 * datagrams leave only a byte count and a close leaves only its code; neither changes what the
 * other methods answer, so a datagram sent after a close is still accepted.
 */
#pragma once
// A QUIC connection that carries nothing, for the TUIC fuzzers: datagrams and streams sent on it
// go nowhere (a datagram over 1200 bytes is refused as too large, so fragmenting replies runs
// too), the TLS exporter gives a fixed value, and a close is recorded.
#include <atomic>
#include <memory>

#include "core/common/runtime/signal.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/errors.h"

namespace torvane::fuzzing {

class NullQuicConn final : public transport::quic::Connection {
 public:
  // The signal is created by its member initializer, so it exists by the time the body fires it;
  // code that waits for the handshake need not block.
  NullQuicConn() : ctx_(Background()) { done_->Fire(); }
  Result<transport::quic::StreamPtr> OpenStream() override { return errors::Unsupported; }
  Result<transport::quic::StreamPtr> OpenStreamSync(const ContextPtr&) override {
    return errors::Unsupported;
  }
  Result<transport::quic::StreamPtr> OpenUniStream() override { return errors::Unsupported; }
  Result<transport::quic::StreamPtr> OpenUniStreamSync(const ContextPtr&) override {
    return errors::Unsupported;
  }
  Result<transport::quic::StreamPtr> AcceptStream(const ContextPtr&) override {
    return errors::Unsupported;
  }
  Result<transport::quic::StreamPtr> AcceptUniStream(const ContextPtr&) override {
    return errors::Unsupported;
  }
  Error SendDatagram(std::span<const uint8_t> p) override {
    // The limit is inclusive: 1200 bytes pass and are counted, 1201 are refused and leave the
    // count unchanged.
    if (p.size() > 1200) return transport::quic::DatagramTooLarge(1200);
    sent_bytes += p.size();
    return {};
  }
  Result<transport::quic::Bytes> ReceiveDatagram(const ContextPtr&) override {
    return errors::Unsupported;
  }
  Error CloseWithError(uint64_t code, std::string_view) override {
    // A later close overwrites the code of an earlier one. The context is not cancelled and Err()
    // stays empty, so a close shows only here.
    closed_code = code;
    return {};
  }
  const std::shared_ptr<Signal>& HandshakeComplete() const override { return done_; }
  ContextPtr Context() const override { return ctx_; }
  Error Err() const override { return {}; }
  transport::quic::ConnectionState State() const override { return {}; }
  Result<transport::quic::Bytes> ExportKeyingMaterial(std::string_view,
                                                      std::optional<std::span<const uint8_t>>,
                                                      size_t length) const override {
    // Label and context are ignored, so equal lengths give equal bytes: a request for 32 yields 32
    // bytes of 0x5A.
    return transport::quic::Bytes(length, 0x5A);
  }
  net::Addr LocalAddr() const override { return net::Addr::UDP({net::IP::V4(127, 0, 0, 1), 443}); }
  net::Addr RemoteAddr() const override {
    return net::Addr::UDP({net::IP::V4(127, 0, 0, 2), 50000});
  }
  transport::quic::ConnectionStats Stats() const override { return {}; }
  // The reference points into this object and must not outlive it.
  const transport::quic::Config& Settings() const override { return config_; }
  void SetCongestionControl(
      std::unique_ptr<transport::quic::congestion::CongestionControl>) override {}
  bool UpdateKeys() override { return false; }

  // Zero is also the starting value, so a close with code 0 looks the same as no close.
  std::atomic<uint64_t> closed_code{0};
  // Running total over the connection's life, never reset here.
  std::atomic<size_t> sent_bytes{0};

 private:
  ContextPtr ctx_;
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  transport::quic::Config config_;
};

}  // namespace torvane::fuzzing

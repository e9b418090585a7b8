#include "core/transport/hysteria2/congestion.h"

#include "core/transport/quic/congestion/brutal.h"
#include "core/transport/quic/congestion/select.h"

namespace torvane::transport::hysteria2 {

namespace {

class Host final : public quic::congestion::ControllerHost {
 public:
  explicit Host(quic::Connection& c) : c_(c) {}
  uint16_t InitialPacketSize() const override { return c_.Settings().InitialPacketSize; }
  void SetCongestionControl(
      std::unique_ptr<quic::congestion::CongestionControl> controller) override {
    c_.SetCongestionControl(std::move(controller));
  }

 private:
  quic::Connection& c_;
};

}  // namespace

void UseBrutal(quic::Connection& conn, uint64_t bytes_per_second) {
  conn.SetCongestionControl(
      quic::congestion::NewBrutalSender(static_cast<quic::congestion::ByteCount>(
          std::min<uint64_t>(bytes_per_second, uint64_t{1} << 50))));
}

void UseBBR(quic::Connection& conn, int64_t cwnd, std::string_view profile) {
  Host host(conn);
  quic::congestion::SetCongestionController(host, "bbr", cwnd, profile);
}

}  // namespace torvane::transport::hysteria2

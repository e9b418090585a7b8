/*
 * Adapts a Connection to the host interface that selection by name works on: the selection reads
 * the initial packet size from the connection's settings and installs its choice back through the
 * connection.
 */
#include "core/transport/quic/controller.h"

#include <memory>
#include <utility>

#include "core/transport/quic/congestion/select.h"

namespace torvane::transport::quic {

namespace {

class Host final : public congestion::ControllerHost {
 public:
  explicit Host(Connection& c) : c_(c) {}
  uint16_t InitialPacketSize() const override { return c_.Settings().InitialPacketSize; }
  void SetCongestionControl(std::unique_ptr<congestion::CongestionControl> cc) override {
    c_.SetCongestionControl(std::move(cc));
  }

 private:
  Connection& c_;
};

}  // namespace

void SetCongestionController(Connection& conn, std::string_view name, int64_t cwnd,
                             std::string_view profile) {
  // Lives only for this call, so the selection must not keep a reference to it.
  Host host(conn);
  congestion::SetCongestionController(host, name, cwnd, profile);
}

}  // namespace torvane::transport::quic

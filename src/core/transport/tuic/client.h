#pragma once
// The TUIC client of either version: at most one QUIC connection at a time, dialled on first
// use and again after it failed. It authenticates on a unidirectional stream as soon as the
// connection exists (the server holds requests until it decided), relays each TCP connection on
// a bidirectional stream and each UDP association as packets in datagrams or on
// unidirectional streams.
#include <cstdint>
#include <memory>
#include <string>

#include "core/transport/tuic/types.h"
#include "core/transport/tuic/v4.h"
#include "core/transport/tuic/v5.h"

namespace torvane::transport::tuic {

struct ClientOption {
  int version = 5;
  v4::Token token{};  // version 4: GenTKN of the configured token
  v5::Uuid uuid{};    // version 5: the user and its password
  std::string password;
  UdpRelayMode relay_mode = UdpRelayMode::kNative;
  // Version 4: how long a Connect waits for its Response (0: no limit), and whether the
  // connection is handed out before it (the first read then waits for it).
  Duration request_timeout{};
  bool fast_open = false;
  // In Native mode the largest payload of one datagram.
  long max_udp_relay_packet_size = 1500;
  // A stream or association is refused once the open count would reach this.
  int64_t max_open_streams = 100;
};

// udp: the client carries associations (the pool keeps separate TCP and UDP clients). When the
// last reference to the client (the pool's and those of its connections) goes, it closes.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dial);

// The delay after a stream's or association's close before it stops counting as open.
inline constexpr Duration kReleaseDelay = seconds(5);

}  // namespace torvane::transport::tuic

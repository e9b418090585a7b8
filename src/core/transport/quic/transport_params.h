#pragma once
// QUIC transport parameters (RFC 9000 section 18, max_datagram_frame_size of RFC 9221): the
// record both sides announce in the TLS handshake, its encoding, and a decoder that checks
// every value and which side may send it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/transport/quic/wire.h"

namespace torvane::transport::quic {

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  Bytes cid;
  std::array<uint8_t, 16> reset_token{};
};

struct TransportParameters {
  std::optional<Bytes> original_destination_connection_id;  // server
  uint64_t max_idle_timeout_ms = 0;                           // 0: none
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;  // server
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server
  uint64_t active_connection_id_limit = 2;
  std::optional<Bytes> initial_source_connection_id;
  std::optional<Bytes> retry_source_connection_id;  // server
  uint64_t max_datagram_frame_size = 0;             // 0: no datagrams

  Bytes Encode() const;
  // Decodes what the peer sent; from_server tells which side sent it (only a server may send
  // some). The error text says what is wrong (the connection closes with
  // TRANSPORT_PARAMETER_ERROR).
  static std::optional<TransportParameters> Decode(ByteView in, bool from_server,
                                                   std::string* why = nullptr);
};

}  // namespace torvane::transport::quic

#pragma once
// The Hysteria2 wire: the names of the authentication exchange (an HTTP/3 POST answered with
// status 233), the TCP request and answer that open a QUIC stream, and the UDP messages that
// travel in QUIC datagrams, with their fragmentation and the reassembly of one packet at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::transport::hysteria2 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
// Header fields (HTTP/3 carries them in lower case).
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";

// Bounds of what a peer may send: a longer address, message or padding is refused (no peer
// needs more, and each is held whole before it is used).
inline constexpr uint64_t kMaxAddressLength = 2048;
inline constexpr uint64_t kMaxMessageLength = 2048;
inline constexpr uint64_t kMaxPaddingLength = 4096;

inline constexpr size_t kDefaultUDPMTU = 1197;

// A rate header's value in bytes per second: decimal digits; anything else ("auto" among them)
// reads as 0.
uint64_t ParseRate(std::string_view text);

// Random printable padding of a length in [min, max).
std::string RandomPadding(size_t min, size_t max);

// The TCP request: 0x401, the "host:port" destination, padding.
Bytes EncodeTCPRequest(std::string_view address);
// Reads the request after its 0x401 (which the caller read) from conn: the destination.
Result<std::string> ReadTCPRequest(net::Conn& conn);

// The answer to a TCP request: status (0 OK, 1 error), a message, padding.
inline constexpr uint8_t kTCPStatusOK = 0;
inline constexpr uint8_t kTCPStatusError = 1;
Bytes EncodeTCPResponse(bool ok, std::string_view message);
struct TCPResponse {
  bool ok = false;
  std::string message;
};
Result<TCPResponse> ReadTCPResponse(net::Conn& conn);

// One UDP message, a whole packet or one fragment of it.
struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;  // "host:port"
  Bytes data;

  // The encoded size without the data.
  size_t HeaderSize() const;
};
Bytes EncodeUDPMessage(const UDPMessage& m);
// A datagram's message; a short one, an address beyond the bound, a fragment count of 0 or a
// fragment id past the count is an error.
Result<UDPMessage> ParseUDPMessage(ByteView in);

// The fragments of m (its packet id set by the caller) so that each encodes to at most
// max_size bytes; m itself when it fits. Fails when no data fits beside the header, or the
// packet needs more than 255 fragments.
Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& m, size_t max_size);

// Reassembles the fragments of one packet at a time: a fragment of another packet id drops the
// packet in progress. A whole message passes at once.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packet_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
  size_t size_ = 0;
};

}  // namespace torvane::transport::hysteria2

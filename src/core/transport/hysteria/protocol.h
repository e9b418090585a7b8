#pragma once
// The Hysteria wire, version 3: the hellos of the control stream, the request and answer that
// open every data stream, and the UDP messages of QUIC datagrams with their fragments and the
// one-message reassembly. Integers are big-endian; lengths are 16 bits, so a text or payload
// over 65,535 bytes is an error rather than a cut length.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::hysteria {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kMaxLength = 65535;

struct ClientHello {
  uint64_t send_bps = 0, recv_bps = 0;
  Bytes auth;
};
struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0, recv_bps = 0;
  std::string message;
};
struct ClientRequest {
  bool udp = false;
  std::string host;
  uint16_t port = 0;
};
struct ServerResponse {
  bool ok = false;
  uint32_t udp_session_id = 0;
  std::string message;
};

Result<Bytes> EncodeClientHello(const ClientHello& h);
// The hello after its version byte was checked: "unsupported protocol version %d" otherwise.
Result<ClientHello> ReadClientHello(net::Conn& c);
Result<Bytes> EncodeServerHello(const ServerHello& h);
Result<ServerHello> ReadServerHello(net::Conn& c);
Result<Bytes> EncodeClientRequest(const ClientRequest& r);
Result<ClientRequest> ReadClientRequest(net::Conn& c);
Result<Bytes> EncodeServerResponse(const ServerResponse& r);
Result<ServerResponse> ReadServerResponse(net::Conn& c);

struct UDPMessage {
  uint32_t session_id = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  Bytes data;

  size_t HeaderSize() const { return 14 + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
};
// Fails for a host or data over 65,535 bytes.
Result<Bytes> PackUDPMessage(const UDPMessage& m);
// "invalid data length" when the data length is not what is left; short fields are errors.
Result<UDPMessage> UnpackUDPMessage(ByteView in);
// m itself when it fits max_payload; else fragments of at most max_payload bytes each. Fails
// when the header alone leaves no room, or more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_payload);

// One message in assembly at a time; a fragment of another message id starts over.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msg_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
};

// "host:port" with the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, uint16_t port);

}  // namespace torvane::transport::hysteria

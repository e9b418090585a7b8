#pragma once
// The GOST relay protocol, client side: a dialer that reaches the relay server over TCP,
// optionally TLS and optionally the one stream of an smux session, sends one relay request
// (version 1, command, features: user authentication, target address, network), checks the
// response and hands back the stream for the data (TCP), or a packet connection that frames
// each datagram with a 2-byte length (UDP). All integers are big-endian.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet_over_stream.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/component/tls/tls_client.h"
#include "core/constant/adapters.h"

namespace torvane::transport::gost {

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;  // no target address is sent: the server forwards to its own target
  bool TLS = false;
  bool Mux = false;  // the relay runs inside one smux stream
  std::string SNI;
  std::string Username;  // at most 255 bytes
  std::string Password;  // at most 255 bytes
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kRelayConnect = 0x01;
inline constexpr uint8_t kRelayConnectUDP = 0x81;  // connect with the UDP flag
inline constexpr uint8_t kFeatureUserAuth = 1, kFeatureAddr = 2, kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0, kNetworkUDP = 1;

// One feature: type, 2-byte payload length, payload ("gost relay feature payload too large"
// above 65535 bytes).
Result<std::vector<uint8_t>> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> payload);
// A target "host:port": type 1 and 4 bytes (IPv4, also IPv4-mapped), 4 and 16 bytes (IPv6) or
// 3, a length and the name; then the port.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view address);
// The whole request; every length is checked before anything is built. An empty target sends
// no address feature.
Result<std::vector<uint8_t>> EncodeRelayRequest(uint8_t command, std::string_view target,
                                                uint16_t network, std::string_view user,
                                                std::string_view password);
// Writes the request (nothing at all when a length is refused).
Error WriteRelayRequest(net::Conn& w, uint8_t command, std::string_view target, uint16_t network,
                        std::string_view user, std::string_view password);
// Reads the 4-byte response and, on success, exactly the features it announces.
Error ReadRelayConnectResponse(net::Conn& r);
// "ok", "bad request", ... "internal server error"; "unknown" for other codes.
std::string_view RelayStatusText(uint8_t status);

// UDP over a relay stream, bound to one remote address: each datagram travels as a 2-byte
// length and its bytes. Writes are serialised; reads expect one reader.
class RelayPacketConn final : public net::PacketConnOverStream {
 public:
  RelayPacketConn(net::ConnPtr conn, net::AddrPort remote)
      : PacketConnOverStream(std::move(conn)), remote_(remote) {}
  // A datagram longer than p yields its first p.size() bytes; the rest is dropped.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  // "gost relay udp packet too large: %d" above 65535 bytes; "gost relay udp association is
  // bound to %s, got %s" for another address (the session stays open).
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;

 private:
  net::AddrPort remote_;
  Mutex wmu_;  // one length and its datagram are never split by another write
  std::vector<uint8_t> rbuf_;
};

// The relay dialer of one node: every dial opens its own relay stream.
class RelayDialer final : public constant::Dialer {
 public:
  RelayDialer(constant::DialerPtr base, RelayOption option, tls::TLSClientConfigPtr tls)
      : base_(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {}

  // "gost relay only supports tcp dial, got %s" for another network.
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override;
  // A packet connection bound to target; address is not used. "gost relay only supports udp
  // packet dial, got %s", "gost relay udp target address is required".
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& target) override;

  const RelayOption& Option() const { return option_; }

 private:
  // The relay stream: TCP to the server, then TLS and the smux stream as configured.
  Result<net::ConnPtr> DialRelayServer(const ContextPtr& ctx, std::string_view address);
  std::string ServerName(std::string_view address) const;
  // Sends the request and reads the response on a fresh relay stream, closing it on failure.
  Result<net::ConnPtr> Request(const ContextPtr& ctx, std::string_view address, uint8_t command,
                               uint16_t network);

  constant::DialerPtr base_;
  RelayOption option_;
  tls::TLSClientConfigPtr tls_;  // for the fixed server name; built per dial otherwise
};

// The dialer over base with the relay options; its TLS settings are checked here.
Result<std::shared_ptr<RelayDialer>> NewRelayDialer(constant::DialerPtr base, RelayOption option);

}  // namespace torvane::transport::gost

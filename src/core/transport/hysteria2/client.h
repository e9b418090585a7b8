#pragma once
// The Hysteria2 client: one QUIC connection to the server, dialled when first needed and again
// after it ended, authenticated by an HTTP/3 POST that only status 233 accepts. Each TCP
// connection is a QUIC stream opened with a TCP request; each UDP session is a numbered flow of
// QUIC datagrams. The rates decide the congestion controller: the fixed-rate sender at the
// smaller of our upload and the server's receive rate when both sides named one, else BBR.
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::hysteria2 {

struct ClientConfig {
  // Opens a QUIC connection to the server (socket, obfuscation and TLS are the caller's); the
  // settings have datagrams on.
  std::function<Result<quic::ConnectionPtr>(const ContextPtr& ctx, const quic::Config& config)>
      DialQuic;
  quic::Config Quic;
  std::string Password;
  uint64_t SendBPS = 0;     // our upload rate in bytes per second; 0: unknown
  uint64_t ReceiveBPS = 0;  // our download rate, announced to the server; 0: unknown
  // Installs BBR on a connection that runs without an agreed rate; nullptr: BBR's defaults.
  std::function<void(quic::Connection& conn)> InstallBBR;
  size_t UDPMTU = kDefaultUDPMTU;
};

// What authentication told.
struct AuthInfo {
  bool udp = false;
  bool brutal = false;  // the fixed-rate sender runs (else BBR)
  uint64_t send_bps = 0;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream to address ("host:port") once the server connected it; the server's refusal is
  // an error with its message.
  Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& address);
  // A UDP session; "UDP is not enabled by the server" when the server said so.
  Result<net::PacketConnPtr> ListenUDP(const ContextPtr& ctx);
  // Connects (or reuses the live connection) and tells what authentication agreed.
  Result<AuthInfo> Connect(const ContextPtr& ctx);
  // Ends the connection with reason; later calls fail.
  Error Close(std::string_view reason);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace torvane::transport::hysteria2

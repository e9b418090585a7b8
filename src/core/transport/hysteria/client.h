#pragma once
// The Hysteria client (wire version 3): one QUIC connection, dialled when first needed and again
// in place when a stream cannot be opened on it; a control stream with the hellos (rates and the
// authentication payload), then one stream per TCP connection and one per UDP session, whose
// packets travel as QUIC datagrams (fragmented when larger than a datagram).
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/hysteria/protocol.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::hysteria {

struct ClientConfig {
  // Opens the QUIC connection (socket, packet layers and TLS are the caller's).
  std::function<Result<quic::ConnectionPtr>(const ContextPtr& ctx, const quic::Config& config)>
      DialQuic;
  quic::Config Quic;
  uint64_t SendBPS = 0, RecvBPS = 0;
  Bytes Auth;
  // Installs the congestion controller for the rate the server receives at (bytes/s).
  std::function<void(quic::Connection& conn, uint64_t bps)> Congestion;
  // TCP streams are handed out before the server's answer; a refusal shows at the first Read.
  bool FastOpen = false;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "connection rejected: %s" when the server refuses; "closed" after Close.
  Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& host, uint16_t port);
  // A UDP session: ReadFrom reports "host:port" senders, WriteTo takes "host:port" targets.
  Result<net::PacketConnPtr> DialUDP(const ContextPtr& ctx);
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace torvane::transport::hysteria

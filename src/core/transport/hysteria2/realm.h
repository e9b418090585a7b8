#pragma once
// The rendezvous mode of Hysteria2: a server behind a NAT registers a realm name at a
// rendezvous service with the public addresses of its UDP socket (found by STUN), keeps it alive
// with heartbeats and answers the "punch" events of the service's event stream; a client asks the
// service to connect to the realm and then dials QUIC to the addresses it is given. Both sides
// first send a few punch datagrams toward each other (random bytes under Salamander with the
// attempt's key, which no QUIC endpoint reads), so that each NAT has a mapping for the other
// side before the handshake arrives.
//
// The service's API is JSON over HTTP/1.1, or over HTTP/2 when the service chooses "h2" by ALPN
// (under TLS for an https URL), one request per connection, the event stream held on a
// connection of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/encoding/json.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/hysteria2/stun.h"

namespace torvane::transport::hysteria2 {

struct RealmConfig {
  std::string ServerURL;  // "http://host:port" or "https://host:port", with an optional path
  std::string Token;      // the realm token
  std::string RealmID;
  std::vector<std::string> STUNServers;  // host or host:port (3478)
  // A TCP connection to "host:port" (the tunnel on a server, the adapter's dialer on a client).
  std::function<Result<net::ConnPtr>(const ContextPtr& ctx, const std::string& address)> Dial;
  tls::TLSClientConfigPtr TLS;  // for https URLs
  std::string TLSServerName;    // empty: the URL's host
  // The addresses of a STUN server's host name.
  std::function<Result<std::vector<net::IP>>(const ContextPtr& ctx, const std::string& host)>
      Resolve;
  // Tests shorten them.
  Duration HeartbeatInterval = std::chrono::seconds(20);
  Duration RetryInterval = std::chrono::seconds(5);
};

// "realm-opts" checks: "realm: server-url is required", "realm: realm-id is required",
// "realm: stun-servers is required", "realm: unsupported server-url scheme: %s".
Error CheckRealmConfig(const RealmConfig& config);

// One HTTP exchange with the service.
struct RealmReply {
  int status = 0;
  std::string body;
};
Result<RealmReply> RealmRequest(const ContextPtr& ctx, const RealmConfig& config,
                                std::string_view method, const std::string& path,
                                const std::string& bearer, const std::optional<Json>& body);

// Reads server-sent events from a stream: each block's "event" and "data" lines; the callback
// gets the name and the data text. Returns when the stream ends or fails. Lines longer than
// 64 KiB end the stream with an error.
class EventStreamReader {
 public:
  // Feeds bytes; calls on_event for each block completed. False when a line grew too long.
  bool Feed(std::string_view bytes,
            const std::function<void(const std::string& kind, const std::string& data)>& on_event);

 private:
  std::string line_, kind_, data_;
  bool has_data_ = false;
};

// The server's registration: registers in the background (and again after a failure), keeps the
// session alive, answers punches on sock. Close deregisters.
class RealmRegistration {
 public:
  RealmRegistration(RealmConfig config, std::shared_ptr<StunDemuxConn> sock);
  ~RealmRegistration();
  RealmRegistration(const RealmRegistration&) = delete;
  RealmRegistration& operator=(const RealmRegistration&) = delete;

  void Start();
  void Close();
  // Whether a session is registered now (tests).
  bool Registered() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The client's side on the socket it will dial QUIC from (nobody reads it meanwhile): its STUN
// addresses, the connect request, punches toward the answer. The server's address to dial.
Result<net::AddrPort> RealmConnect(const ContextPtr& ctx, const RealmConfig& config,
                                   net::PacketConn& pc);

// Resolves config's STUN servers to addresses (the first of each host, preferring family).
std::vector<net::AddrPort> ResolveStunServers(const ContextPtr& ctx, const RealmConfig& config,
                                              bool want_v6);

// A few punch datagrams toward each address, under Salamander with obfs as the password.
void SendPunches(net::PacketConn& pc, const std::vector<net::AddrPort>& to,
                 const std::string& obfs);

}  // namespace torvane::transport::hysteria2

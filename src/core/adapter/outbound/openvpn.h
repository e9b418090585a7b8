#pragma once
// The OpenVPN adapter: TCP connections and UDP sessions through a routed OpenVPN tunnel. The
// first dial starts one session (transport/openvpn) within 30 s; the addresses the server
// pushes go to a user-space stack device (component/tunstack), whose connections carry the
// core's traffic. Four tasks move the session's packets: stack to tunnel, tunnel to stack,
// keep-alive pings and the ping-restart watchdog; the end of any of them drops the session,
// and the next dial starts a new one. With "remote-dns-resolve" names are resolved inside the
// tunnel by the "dns" servers (or, without them, the servers the server pushed).
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/sync.h"
#include "core/dns/resolver.h"
#include "core/transport/openvpn/config.h"

namespace torvane::tunstack {
class Device;
}
namespace torvane::transport::openvpn {
class Client;
class PacketIO;
struct PushReply;
}  // namespace torvane::transport::openvpn

namespace torvane::adapter::outbound {

struct OpenVPNOption : ServerOption, AuthOption {
  BasicOption Basic;
  std::string Name;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  int Ping = 0;         // seconds of send silence before a ping; 0: none
  int PingRestart = 0;  // seconds without a received packet before the session is dropped
  int MTU = 0;          // of the stack device; 0: 1500
  bool UDP = false;     // accepted; UDP is always offered
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  static const structure::RecordInfo& Fields();
};

class OpenVPN final : public Base {
 public:
  OpenVPN(BaseOption base, OpenVPNOption option, transport::openvpn::ClientConfig config,
          std::vector<dns::NameServer> dns);
  ~OpenVPN() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;

 private:
  struct Session;
  struct Running {
    std::shared_ptr<tunstack::Device> device;
    resolver::ResolverPtr resolver;  // the adapter's own, or none
  };

  // The running session, started when there is none.
  Result<Running> Run(const ContextPtr& ctx);
  Result<Running> StartLocked(const ContextPtr& ctx);
  Result<std::shared_ptr<transport::openvpn::PacketIO>> OpenPacketIO(const ContextPtr& ctx);
  void BuildResolver(const transport::openvpn::PushReply& push);
  void StartLoops(const std::shared_ptr<Session>& s);
  void Stop(const std::shared_ptr<Session>& s);
  Error ResolveUDPWith(const ContextPtr& ctx, constant::Metadata& m,
                       const resolver::ResolverPtr& r);
  // The caller's context error, else the adapter's.
  Error ContextErr(const ContextPtr& ctx) const;

  OpenVPNOption option_;
  std::shared_ptr<const transport::openvpn::ClientConfig> config_;
  std::vector<dns::NameServer> dns_;
  ContextPtr run_ctx_;
  CancelFunc run_cancel_;
  Semaphore run_lock_{1};  // starting, stopping and reading the session
  // Under run_lock_:
  std::shared_ptr<Session> session_;
  resolver::ResolverPtr resolver_;
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);

// The "openvpn" proxy kind.
ProxyKind OpenVPNKind();

}  // namespace torvane::adapter::outbound

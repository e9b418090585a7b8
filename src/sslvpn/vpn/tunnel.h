#pragma once
// The packet tunnel on the authenticated gateway connection: the CONNECT request, the adapter
// and routes, the CSTP channel with its sender, the two adapter pumps, the DTLS channel, and the
// dead-peer-detection and read-deadline timers. Any failure after set-up tears the whole tunnel
// down and shows only as the connection session going away.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/common/runtime/sync.h"

#include "sslvpn/auth/auth.h"
#include "sslvpn/base/local_interface.h"
#include "sslvpn/session/session.h"
#include "sslvpn/tun/tun.h"

namespace torvane::sslvpn::vpn {

// Everything the client keeps about its one connection.
struct Client {
  auth::Gateway gateway;
  base::LocalInterface local;
  session::Session sess;
  std::string adapter_name = "KesTun";
  // Creates the adapter; tests stand in a device of their own.
  std::function<Result<tun::NativeTunPtr>(const std::string& name, int mtu)> create_tun =
      tun::CreateTUN;
  // Installs the adapter's address and the routes; tests without the rights skip it.
  bool configure_system = true;

  tun::NativeTunPtr Tun() const;
  void SetTun(tun::NativeTunPtr t);

  // Starts a task of the tunnel; the client outlives them (its destructor waits for them, up to
  // a minute, since every task reaches the client through its session).
  void Spawn(std::string_view name, std::function<void()> fn);
  // Starts a task of the packet path (the adapter pumps, the CSTP and DTLS receivers and
  // senders) on the worker of the task that starts it, kept there: a task that fills a queue and
  // the one that empties it then hand buffers over by a switch on one worker, and a queue filled
  // while its reader runs is emptied in one go, instead of every packet waking a worker on
  // another core; the DTLS channel's reader and writer never wait for each other's lock.
  void SpawnOnPacketPath(std::string_view name, std::function<void()> fn);
  ~Client();

 private:
  mutable std::mutex mu_;
  tun::NativeTunPtr tun_;
  std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();
};

// The client of this process.
Client& DefaultClient();

// The tunnel request headers (a copy: the Cookie and the master secret are set in it).
session::Headers TunnelHeaders(Client& c);

// Sends CONNECT on the gateway connection and brings the tunnel up.
Error SetupTunnel(Client& c);

// The DPD request interval for the detection times the gateway gave (see DPDTimer).
Duration DpdInterval(int tls_dpd, int dtls_dpd);
// The detection time of a channel: its DPD time, or 30 s when the gateway gave none.
int DetectionSeconds(int dpd);

}  // namespace torvane::sslvpn::vpn

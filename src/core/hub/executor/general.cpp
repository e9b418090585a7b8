// The general settings: written to their components by an apply, read back from them for the
// control API.
#include <chrono>

#include "core/adapter/proxy.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resource/vehicle.h"
#include "core/config/raw_config.h"
#include "core/httpclient/http.h"
#include "core/hub/executor/executor.h"
#include "core/hub/executor/held.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/inbound/admission.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/updater/updater.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub::executor {

// Pushes one config::General into process-wide component state and rebuilds such a record from
// that state on request. UpdateGeneral calls the setters one after another, with no rollback, and
// GetGeneral asks the components for their current values instead of keeping the applied record.
// The two are not mirror images: ports, tun, authentication, LAN filters, log level, sniffing and
// the geo update schedule are read here but not written here. Geodata strings pass through the
// held store, which both functions use. The logging flag only silences two info messages; every
// setter runs either way.
void UpdateGeneral(const config::General& general, bool logging) {
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  tunnel->SetMode(general.Mode);
  tunnel->SetFindProcessMode(general.FindProcessMode);
  // The resolver stores the opposite sense, so the flag is inverted here and inverted back in
  // GetGeneral; change both together.
  resolver::SetDisableIPv6(!general.IPv6);

  dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (logging && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  adapter::inbound::SetTfo(general.InboundTfo);
  adapter::inbound::SetMPTCP(general.InboundMPTCP);

  // The config holds plain second counts while the component takes durations, so 15 becomes
  // seconds(15).
  keepalive::SetKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(general.DisableKeepAlive);
  adapter::inbound::SetMaxOpenConnections(general.MaxOpenConnections);

  adapter::SetUnifiedDelay(general.UnifiedDelay);

  dialer::SetDefaultInterface(general.Interface);
  dialer::SetDefaultRoutingMark(static_cast<int32_t>(general.RoutingMark));
  // The mark prints in hex with a prefix, so 255 shows as 0xff. Zero is still passed to the dialer
  // above but is not logged.
  if (logging && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);

  // Comes after the default interface is set, so later interface lookups do not start from entries
  // cached before this apply.
  iface::FlushCache();

  config::SetGeodataMode(general.GeodataMode);
  held::SetGeodata(general.GeodataLoader, general.GeositeMatcher, general.GeoXUrl);
  {
    // Loader and matcher are read back after SetGeodata, so the backend gets the strings as the
    // held store keeps them, the same ones GetGeneral reports. Reading before the store would
    // configure it with the previous apply's values. Mode and URLs come straight from the
    // argument.
    const held::GeoSettings stored = held::Geo();
    geodata::Configure(geodata::Settings{general.GeodataMode, stored.loader, stored.matcher,
                                         general.GeoXUrl.GeoIp, general.GeoXUrl.Mmdb,
                                         general.GeoXUrl.ASN, general.GeoXUrl.GeoSite});
  }

  component::http::SetGlobalUA(general.GlobalUA);
  component::resource::SetETagSupport(general.ETagSupport);
}

config::General GetGeneral() {
  config::General g;
  // One call supplies the five ports and the two inbound config strings.
  const listener::Ports ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.Tun = listener::GetTunConf();
  // No TUIC server runs in this build: the disabled, empty record.
  g.Tuic = config::TuicServer{};
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  // Without an authenticator, Authentication keeps its default from General.
  if (auto authenticator = listener::authstore::Default()->Authenticator())
    g.Authentication = authenticator->Users();
  g.SkipAuthPrefixes = adapter::inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = adapter::inbound::AllowedIPs();
  g.LanDisAllowedIPs = adapter::inbound::DisAllowedIPs();
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();

  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  g.Mode = tunnel->Mode();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::DisableIPv6();
  g.Interface = dialer::DefaultInterface();
  g.RoutingMark = dialer::DefaultRoutingMark();
  // URLs, loader and matcher come from a single read of the held store.
  const held::GeoSettings geo = held::Geo();
  g.GeoXUrl = geo.urls;
  g.GeoAutoUpdate = updater::GeoAutoUpdate();
  g.GeoUpdateInterval = updater::GeoUpdateInterval();
  g.GeodataMode = config::GeodataMode();
  g.GeodataLoader = geo.loader;
  g.GeositeMatcher = geo.matcher;
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.FindProcessMode = tunnel->FindProcessMode();
  g.Sniffing = tunnel->IsSniffing();
  g.GlobalUA = component::http::GlobalUA();
  g.ETagSupport = component::resource::ETagSupport();
  // The cast drops any fraction of a second: 1500 ms would report as 1.
  g.KeepAliveIdle =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  g.MaxOpenConnections = adapter::inbound::MaxOpenConnections();
  return g;
}

}  // namespace torvane::hub::executor

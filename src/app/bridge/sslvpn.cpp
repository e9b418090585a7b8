// The SSL VPN bridge: connect, disconnect, the connected state and the speed test of the
// `lantrel` client, with its log lines and traffic rates sent to the page as "lantrel:log" and
// "lantrel:traffic".
#include <memory>
#include <mutex>

#include "app/bridge/app.h"
#include "app/bridge/bind.h"
#include "app/bridge/convert.h"
#include "app/bridge/paths.h"
#include "sslvpn/golantrel/lantrel.h"

namespace torvane::app::bridge {

namespace {

// Whether the traffic of the current connection still reaches the page. A disconnect clears it
// under the mutex, so no rate is sent after the disconnect has returned.
struct TrafficGate {
  std::mutex mu;
  bool open = true;
};
std::mutex g_gate_mu;
std::shared_ptr<TrafficGate> g_gate;

void CloseTrafficGate() {
  std::shared_ptr<TrafficGate> gate;
  {
    std::lock_guard lock(g_gate_mu);
    gate = std::move(g_gate);
  }
  if (!gate) return;
  std::lock_guard lock(gate->mu);
  gate->open = false;
}

// The optional certificate record: "CertFile", "KeyFile", "CAFile" and "KeyPassword" (keys
// matched without regard to case).
Result<sslvpn::CertLogin> CertRecord(const Json& j) {
  sslvpn::CertLogin c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Error::New("cannot use " + JsonTypeName(j) + " as an option record");
  if (Error e = ReadField(j, "CertFile", c.CertFile)) return e;
  if (Error e = ReadField(j, "KeyFile", c.KeyFile)) return e;
  if (Error e = ReadField(j, "CAFile", c.CAFile)) return e;
  if (Error e = ReadField(j, "KeyPassword", c.KeyPassword)) return e;
  // Paths from the page follow the page-path rule, as every other path the page gives.
  for (std::string* path : {&c.CertFile, &c.KeyFile, &c.CAFile})
    if (!path->empty()) *path = ResolvePath(*path);
  return c;
}

}  // namespace

bool App::LantrelGetAnyConnectEnabled() {
  std::lock_guard lock(vpn_mu_);
  return sslvpn::IsConnected();
}

FlagResult App::LantrelConnectAnyConnect(const std::string& host, const std::string& user,
                                         const std::string& password, const std::string& group,
                                         const Json& cert) {
  std::lock_guard lock(vpn_mu_);
  if (sslvpn::IsConnected()) return FlagResult::Fail("lantrel already connected");
  auto login = CertRecord(cert);
  if (!login.ok()) return FlagResult::Fail(login.error());
  lantrel_callbacks_.store(true);
  sslvpn::SetLogCallback([this](const std::string& message, const std::string& level) {
    if (!PageReady()) return;
    EmitAsync("lantrel:log", Json::array({message, level}));
  });
  EnsureDnsPaths();  // the tunnel's resolv.conf fallback follows the shell's DNS files
  Error e = sslvpn::ConnectAnyConnect(host, user, password, group, *login);
  login->KeyPassword.assign(login->KeyPassword.size(), '\0');
  if (e) {
    sslvpn::StopTrafficReporter();
    return FlagResult::Fail(e);
  }
  auto gate = std::make_shared<TrafficGate>();
  {
    std::lock_guard g(g_gate_mu);
    g_gate = gate;
  }
  sslvpn::StartTrafficReporter([this, gate](int64_t up, int64_t down) {
    std::lock_guard g(gate->mu);
    if (!gate->open || !PageReady()) return;
    Emit("lantrel:traffic", Json::array({up, down}));
  });
  return FlagResult::Ok("success");
}

FlagResult App::LantrelDisconnectAnyConnect() {
  std::lock_guard lock(vpn_mu_);
  CloseTrafficGate();
  if (sslvpn::IsConnected()) {
    sslvpn::DisconnectAnyConnect();
    sslvpn::StopTrafficReporter();
    return FlagResult::Ok("success");
  }
  sslvpn::StopTrafficReporter();
  return FlagResult::Ok("already disconnected");
}

FlagResult App::LantrelMeasureSpeed(const std::string& url, int64_t timeout_ms, int64_t attempts) {
  auto rtt = sslvpn::MeasureSpeed(url, timeout_ms, static_cast<int>(attempts));
  if (!rtt.ok()) return FlagResult::Fail("speed test failed: " + rtt.error().Text());
  return FlagResult::Ok(*rtt);
}

void App::ReleaseLantrelCallbacks() {
  if (!lantrel_callbacks_.exchange(false)) return;
  CloseTrafficGate();
  sslvpn::SetLogCallback(nullptr);
}

void App::RegisterLantrelMethods() {
  MethodTable& t = table_;
  BindMember(t, "LantrelGetAnyConnectEnabled", this, &App::LantrelGetAnyConnectEnabled);
  BindMember(t, "LantrelDisconnectAnyConnect", this, &App::LantrelDisconnectAnyConnect);
  BindMember(t, "LantrelMeasureSpeed", this, &App::LantrelMeasureSpeed);
  // Four texts and an optional certificate record.
  t.Add("LantrelConnectAnyConnect", [this](const Json& args) -> Result<Json> {
    const std::string name = "LantrelConnectAnyConnect";
    if (!args.is_array() || args.size() < 4 || args.size() > 5)
      return Error::New(name + ": takes 4 or 5 arguments, received " +
                        (args.is_array() ? std::to_string(args.size()) : "no list"));
    std::string texts[4];
    for (size_t i = 0; i < 4; ++i) {
      auto v = ArgConverter<std::string>::From(args[i]);
      if (!v.ok())
        return Error::Wrap(name + ": argument " + std::to_string(i + 1) + ": " + v.error().Text(),
                           v.error());
      texts[i] = std::move(*v);
    }
    const Json cert = args.size() == 5 ? args[4] : Json();
    if (!cert.is_null() && !cert.is_object())
      return Error::New(name + ": argument 5: cannot use " + JsonTypeName(cert) +
                        " as an option record");
    FlagResult r = LantrelConnectAnyConnect(texts[0], texts[1], texts[2], texts[3], cert);
    texts[2].assign(texts[2].size(), '\0');
    return r.ToJson();
  });
}

}  // namespace torvane::app::bridge

// The connection conformance suite on the TLS layer of the local listeners, the TLS client of
// the adapters, the SOCKS5 and HTTP CONNECT clients through the core's own listeners, both ends
// of the WebSocket carrier, and the VMess and VLESS clients through v2ray's inbounds.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/adapter/outbound/gost_peer_test.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/http/server/server.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/signal.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/http/http.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/local/local.h"
#include "core/listener/local/tls.h"
#include "core/listener/reality/reality.h"
#include "core/listener/socks/socks.h"
#include "core/listener/vless/vless.h"
#include "core/transport/vless/server.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vmess/vmess_server.h"
#include "core/transport/vmessmux/mux_pair_test.h"
#include "core/transport/websocket/websocket_server.h"
#include "core/transport/websocket/ws_server_test.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/server.h"

namespace torvane::listener::conn_conformance_test {
namespace {

using net::conntest::ConnPair;

struct KeyPair {
  std::string cert, key;
};

// A fresh self-signed P-256 certificate for localhost.
KeyPair SelfSigned() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  KeyPair kp{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
               PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
             })};
  X509_free(x);
  EVP_PKEY_free(pkey);
  return kp;
}

const KeyPair& TestKeys() {
  static const KeyPair* keys = new KeyPair(SelfSigned());
  return *keys;
}

using torvane::testing::TcpPair;

// The server end of the local listeners' TLS layer and the adapters' TLS client, over TCP.
ConnPair TlsPair() {
  static const local::ServerTLSPtr server = [] {
    config::AuthServer s;
    s.Certificate = TestKeys().cert;
    s.PrivateKey = TestKeys().key;
    return *local::BuildServerTLS(s);
  }();
  static const adapter::outbound::TLSClientConfigPtr client =
      *adapter::outbound::NewTLSClientConfig(adapter::outbound::TLSClientOptions{
          .ServerName = "localhost", .InsecureSkipVerify = true});
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto serverSide = std::async(std::launch::async, [s = s] { return server->Handshake(s); });
  auto clientSide = adapter::outbound::TLSClientHandshake(Background(), c, client);
  auto srv = serverSide.get();
  if (!clientSide.ok() || !srv.ok()) return {};
  return {*srv, *clientSide};
}

// The TLS engine's client against the local listeners' TLS server.
ConnPair EngineTlsPair() {
  static const local::ServerTLSPtr server = [] {
    config::AuthServer s;
    s.Certificate = TestKeys().cert;
    s.PrivateKey = TestKeys().key;
    return *local::BuildServerTLS(s);
  }();
  static const std::shared_ptr<const tls::ClientConfig> client = [] {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "localhost";
    c->insecure_skip_verify = true;
    return std::shared_ptr<const tls::ClientConfig>(c);
  }();
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto serverSide = std::async(std::launch::async, [s = s] { return server->Handshake(s); });
  auto clientSide = tls::Client(Background(), c, client);
  auto srv = serverSide.get();
  if (!clientSide.ok() || !srv.ok()) return {};
  return {net::ConnPtr(*clientSide), *srv};
}

// The REALITY server's stream of an authenticated client, and our REALITY client.
ConnPair RealityPair() {
  struct Keys {
    std::shared_ptr<reality::Builder> server;
    tls::RealityConfig client;
  };
  static const Keys keys = [] {
    Keys k;
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t priv[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(p, priv, &n);
    EVP_PKEY_get_raw_public_key(p, k.client.PublicKey.data(), &n);
    EVP_PKEY_free(p);
    unsigned char b64[64] = {0};
    EVP_EncodeBlock(b64, priv, 32);
    config::RealityConfig rc;
    rc.PrivateKey = reinterpret_cast<char*>(b64);
    for (char& ch : rc.PrivateKey) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    rc.PrivateKey.erase(rc.PrivateKey.find('='));
    rc.ShortID = {""};
    rc.ServerNames = {"localhost"};
    k.server = *reality::Build(rc);
    return k;
  }();
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto serverSide = std::async(std::launch::async, [s = s] { return keys.server->Serve(s); });
  auto clientSide = tls::GetRealityConn(Background(), c, "localhost", keys.client,
                                        tls::GetFingerprint("chrome").first);
  auto srv = serverSide.get();
  if (!clientSide.ok() || !srv.ok()) return {};
  return {*srv, net::ConnPtr(*clientSide)};
}

ConnPair TlsPairClientFirst() {
  auto [s, c] = TlsPair();
  return {c, s};
}

// The core's own SOCKS5 (plain and TLS) and HTTP listeners, serving every connection directly.
struct CoreListeners {
  CoreListeners() {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    socks5 = *socks::New("127.0.0.1:0", tunnel);
    http_ = *http::New("127.0.0.1:0", tunnel);
    config::AuthServer s = local::AddressSettings("127.0.0.1:0");
    s.Certificate = TestKeys().cert;
    s.PrivateKey = TestKeys().key;
    socks5_tls = *socks::NewWithConfig(s, tunnel);
  }
  std::shared_ptr<testing::DirectTunnel> tunnel = std::make_shared<testing::DirectTunnel>();
  socks::ListenerPtr socks5, socks5_tls;
  http::ListenerPtr http_;
};

CoreListeners* g_core = nullptr;

CoreListeners& Core() {
  if (!g_core) g_core = new CoreListeners();
  return *g_core;
}

// Closes the core's listeners once every test has run and waits for their connections' tasks,
// so that none still runs while the process exits and its statics are destroyed.
class CoreListenersEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!g_core) return;
    g_core->socks5->Close();
    g_core->socks5_tls->Close();
    g_core->http_->Close();
    g_core->tunnel->CloseSessions();
    WaitTasksIdle(After(std::chrono::seconds(10)));
  }
};

// v2ray's VMess inbound for the VMess cases, started by the first of them; its VLESS inbounds
// (plain TCP, WebSocket over TLS) likewise.
testing::Peer* g_v2ray = nullptr;
testing::Peer* g_vless[2] = {nullptr, nullptr};

class V2rayEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_v2ray;
    g_v2ray = nullptr;
    for (auto*& p : g_vless) {
      delete p;
      p = nullptr;
    }
  }
};
const auto* const kV2rayEnvironment = ::testing::AddGlobalTestEnvironment(new V2rayEnvironment);
const auto* const kCoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new CoreListenersEnvironment);

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A client adapter's connection through a proxy to a target, and the target's end.
ConnPair ThroughProxy(const std::shared_ptr<adapter::outbound::Base>& proxy,
                      bool request_with_first_write = false) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto m = std::make_shared<constant::Metadata>();
  if (m->SetRemoteAddress((*ln)->Address().String())) return {};
  auto dialed = proxy->DialContext(Background(), m);
  // A client whose request leaves with the first payload sends it alone now, so that the
  // proxy reaches the target.
  if (dialed.ok() && request_with_first_write && (*dialed)->Write({}).err)
    dialed = Error::New("the request did not go out");
  if (!dialed.ok()) {
    (*ln)->Close();
    return {};
  }
  auto acc = accepted.get();
  (*ln)->Close();
  if (!acc.ok()) return {};
  return {*dialed, *acc};
}

ConnPair Socks5Pair(bool tls) {
  adapter::outbound::Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = PortOf(tls ? Core().socks5_tls->Address() : Core().socks5->Address());
  o.TLS = tls;
  o.SkipCertVerify = tls;
  return ThroughProxy(*adapter::outbound::NewSocks5(o));
}

ConnPair HttpConnectPair() {
  adapter::outbound::HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = PortOf(Core().http_->Address());
  return ThroughProxy(*adapter::outbound::NewHttp(o));
}

// The Trojan adapter through Debian's trojan server, started once for all its cases.
ConnPair TrojanPair() {
  static testing::Peer* server = [] {
    auto* fallback = new testing::Server([](net::ConnPtr c) { c->Close(); });
    auto* peer = new testing::Peer("trojan");
    const bool up = peer->Start([&](uint16_t port) {
      const std::string cert = peer->Dir().Write("cert.pem", TestKeys().cert);
      const std::string key = peer->Dir().Write("key.pem", TestKeys().key);
      return std::vector<std::string>{
          "trojan", "-c",
          peer->Dir().Write("config.json",
                            R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                                std::to_string(port) +
                                R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                                std::to_string(fallback->Port()) +
                                R"(,"password":["conformance"],"log_level":2,"ssl":{"cert":")" +
                                cert + R"(","key":")" + key + R"("}})")};
    });
    return up ? peer : nullptr;
  }();
  if (!server) return {};
  adapter::outbound::TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = server->Port();
  o.Password = "conformance";
  o.SkipCertVerify = true;
  return ThroughProxy(*adapter::outbound::NewTrojan(o));
}

// The Shadowsocks adapter with its v2ray-plugin plug-in (WebSocket and the multiplex frames)
// through Debian's ss-server with ss-v2ray-plugin in server mode, started once.
ConnPair ShadowsocksV2rayPluginPair() {
  static testing::Peer* peer = new testing::Peer("ss-server");
  static testing::Peer* server = [] {
    const bool up = peer->Start([](uint16_t port) {
      return std::vector<std::string>{
          "ss-server",     "-s", "127.0.0.1",   "-p",       std::to_string(port), "-k",
          "conformance",   "-m", "aes-128-gcm", "--plugin", "ss-v2ray-plugin",    "--plugin-opts",
          "server;path=/c"};
    });
    return up ? peer : nullptr;
  }();
  if (!server) return {};
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = server->Port();
  o.Cipher = "aes-128-gcm";
  o.Password = "conformance";
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = yaml::Node::Mapping({{yaml::Node::String("mode"), yaml::Node::String("websocket")},
                                      {yaml::Node::String("path"), yaml::Node::String("/c")}});
  auto ss = adapter::outbound::NewShadowSocks(o);
  if (!ss.ok()) return {};
  return ThroughProxy(*ss);
}

// The Shadowsocks adapter with its gost-plugin plug-in (WebSocket and the one smux stream)
// through the Go peer the tests build, in front of ss-server; both started once.
ConnPair ShadowsocksGostPluginPair() {
  // Both stay reachable until the process ends, as the other peers of this suite.
  static testing::TempDir dir;
  static testing::Peer* ss_server = new testing::Peer("ss-server");
  static testing::Peer* gost = new testing::Peer("gostpeer");
  static testing::Peer* server = []() -> testing::Peer* {
    const std::string bin = testing::BuildGostPeer(dir);
    if (bin.empty() || !ss_server->Start([](uint16_t port) {
          return std::vector<std::string>{"ss-server",          "-s", "127.0.0.1",   "-p",
                                          std::to_string(port), "-k", "conformance", "-m",
                                          "aes-128-gcm"};
        }))
      return nullptr;
    const bool up = gost->Start([&](uint16_t port) {
      return std::vector<std::string>{bin, "127.0.0.1:" + std::to_string(port),
                                      "127.0.0.1:" + std::to_string(ss_server->Port()), "/g"};
    });
    return up ? gost : nullptr;
  }();
  if (!server) return {};
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = server->Port();
  o.Cipher = "aes-128-gcm";
  o.Password = "conformance";
  o.Plugin = "gost-plugin";
  o.PluginOpts = yaml::Node::Mapping({{yaml::Node::String("mode"), yaml::Node::String("websocket")},
                                      {yaml::Node::String("path"), yaml::Node::String("/g")}});
  auto ss = adapter::outbound::NewShadowSocks(o);
  if (!ss.ok()) return {};
  return ThroughProxy(*ss);
}

std::string NoGostPeer() {
  return testing::HaveProgram("ss-server") && testing::HaveProgram("go")
             ? std::string()
             : "ss-server or go is not installed";
}

std::string NoSsV2rayPlugin() {
  return testing::HaveProgram("ss-server") && testing::HaveProgram("ss-v2ray-plugin")
             ? std::string()
             : "ss-server or ss-v2ray-plugin is not installed";
}

std::string NoTrojan() {
  return testing::HaveProgram("trojan") ? std::string() : "trojan is not installed";
}

// The WebSocket carrier's client (after its opening handshake, or with early data after its
// first write) and the server end of the framing, over TCP.
ConnPair WebsocketPair(const std::string& path) {
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto server = std::async(std::launch::async,
                           [s = s] { return transport::websocket::testing::AcceptUpgrade(s); });
  transport::websocket::WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = "1";
  cfg.Path = path;
  auto client = transport::websocket::StreamWebsocketConn(Background(), c, cfg);
  if (client.ok() && (*client)->NeedHandshake().value_or(false) && (*client)->Write({}).err)
    return {};
  auto srv = server.get();
  if (!client.ok() || !srv) return {};
  return {*client, srv};
}

// A stream end that tells when it was closed.
class ClosingConn final : public net::PassThroughWrapper {
 public:
  ClosingConn(net::ConnPtr inner, std::shared_ptr<Signal> closed)
      : PassThroughWrapper(std::move(inner)), closed_(std::move(closed)) {}
  Error Close() override {
    Error e = Inner()->Close();
    closed_->Fire();
    return e;
  }

 private:
  std::shared_ptr<Signal> closed_;
};

// The serving threads of the pairs below, joined at exit before the globals they use go (each
// ends once its pair has been closed).
struct ServingThreads {
  std::mutex mu;
  std::vector<std::thread> threads;
  void Add(std::thread t) {
    std::lock_guard lock(mu);
    threads.push_back(std::move(t));
  }
  ~ServingThreads() {
    for (auto& t : threads) t.join();
  }
};
ServingThreads& Serving() {
  static ServingThreads serving;
  return serving;
}

// The carrier's server end as the protocol servers' HTTP fronts make it (taken over from the
// HTTP server, in the request's task until it is closed), against our client; framed, with
// early data, and the HTTP-upgrade form.
ConnPair WebsocketServerPair(const std::string& path, bool plain) {
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto got = std::make_shared<std::promise<net::ConnPtr>>();
  auto closed = std::make_shared<Signal>();
  auto http = std::make_shared<httpserver::Server>(
      [got, closed](httpserver::Request& req, httpserver::ResponseWriter& w) {
        auto stream = transport::websocket::StreamUpgradedWebsocketConn(w, req);
        if (!stream.ok()) {
          got->set_value(nullptr);
          return;
        }
        got->set_value(std::make_shared<ClosingConn>(*stream, closed));
        closed->Wait();
      });
  Serving().Add(std::thread([http, s = s] { http->ServeConn(s); }));
  transport::websocket::WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = "1";
  cfg.Path = path;
  cfg.V2rayHttpUpgrade = plain;
  auto client = transport::websocket::StreamWebsocketConn(Background(), c, cfg);
  if (client.ok() && (*client)->NeedHandshake().value_or(false) && (*client)->Write({}).err)
    return {};
  if (!client.ok()) {
    c->Close();
    return {};
  }
  auto server = got->get_future().get();
  if (!server) return {};
  return {*client, server};
}

constexpr const char* kVmessUser = "6f1c9b2e-3d4a-4b8e-9f10-2a3b4c5d6e7f";

std::string NoV2ray() {
  return testing::HaveProgram("v2ray") ? std::string() : "v2ray is not installed";
}

ConnPair VmessPair(const std::string& cipher, int alter_id) {
  if (!g_v2ray) {
    g_v2ray = new testing::Peer("v2ray");
    const bool up = g_v2ray->Start([](uint16_t port) {
      const std::string config = g_v2ray->Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" +
              kVmessUser + R"(","alterId":4}]}}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    });
    if (!up) return {};
  }
  adapter::outbound::VmessOption o;
  o.Name = "vmess";
  o.Server = "127.0.0.1";
  o.Port = g_v2ray->Port();
  o.UUID = kVmessUser;
  o.AlterID = alter_id;
  o.Cipher = cipher;
  auto v = adapter::outbound::NewVmess(o);
  if (!v.ok()) return {};
  return ThroughProxy(*v);
}

// The VMess service's decrypted stream against our VMess client, over TCP.
ConnPair VmessServicePair(const std::string& security, int alter_id) {
  static const auto service = [] {
    auto s = std::make_shared<transport::vmess::Service>();
    s->UpdateUsers({"conformance"}, {kVmessUser}, {4});
    return s;
  }();
  auto client = transport::vmess::Client::New(kVmessUser, security, alter_id);
  if (!client.ok()) return {};
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto dialed = (*client)->DialConn(c, {"example.com", 80});
  if (!dialed.ok()) return {};
  auto accepted = service->Accept(s);
  if (!accepted.ok()) return {};
  return {*dialed, accepted->conn};
}

// A sub-stream of a multiplexed session inside a VMess command-3 stream: our client's session
// end against the serving end on the service's decrypted stream.
ConnPair VmessMuxPair() {
  static const auto service = [] {
    auto s = std::make_shared<transport::vmess::Service>();
    s->UpdateUsers({"conformance"}, {kVmessUser}, {0});
    return s;
  }();
  auto client = transport::vmess::Client::New(kVmessUser, "aes-128-gcm", 0);
  if (!client.ok()) return {};
  auto [c, s] = TcpPair();
  if (!c) return {};
  auto dialed = (*client)->DialMuxConn(c, false);
  if (!dialed.ok()) return {};
  auto accepted = service->Accept(s);
  if (!accepted.ok()) return {};
  return transport::vmessmux::testing::SubStreamPair(*dialed, accepted->conn);
}

constexpr const char* kVlessUser = "3e9d1b7a-52c4-4f08-8a6e-0d1c2b3a4f5e";

// The VLESS adapter through v2ray's VLESS inbound, over plain TCP or WebSocket over TLS.
ConnPair VlessPair(bool ws_tls) {
  testing::Peer*& peer = g_vless[ws_tls ? 1 : 0];
  if (!peer) {
    peer = new testing::Peer("v2ray");
    testing::Peer* p = peer;
    const bool up = p->Start([p, ws_tls](uint16_t port) {
      std::string stream = R"({"network":"tcp"})";
      if (ws_tls) {
        const std::string cert = p->Dir().Write("cert.pem", TestKeys().cert);
        const std::string key = p->Dir().Write("key.pem", TestKeys().key);
        stream =
            R"({"network":"ws","wsSettings":{"path":"/c"},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
            cert + R"(","keyFile":")" + key + R"("}]}})";
      }
      const std::string config = p->Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
              kVlessUser + R"("}],"decryption":"none"},"streamSettings":)" + stream +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    });
    if (!up) return {};
  }
  adapter::outbound::VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = peer->Port();
  o.UUID = kVlessUser;
  if (ws_tls) {
    o.TLS = true;
    o.SkipCertVerify = true;
    o.Network = "ws";
    o.WSOpts.Path = "/c";
  }
  auto v = adapter::outbound::NewVless(o);
  if (!v.ok()) return {};
  return ThroughProxy(*v, true);
}

// The VLESS codec's two ends over TCP: the client's stream (its header sent alone) and the
// server's stream after the request was read, which answers with the response bytes.
ConnPair VlessServerPair() {
  auto [c, s] = TcpPair();
  if (!c) return {};
  const std::array<uint8_t, 16> id{1, 2, 3};
  auto dst = transport::vless::DstAddr::FromHost("example.com", 80, false);
  auto client = std::make_shared<transport::vless::Conn>(c, id, std::nullopt, *dst);
  if (client->Write({}).err) return {};
  auto req = transport::vless::ReadRequest(*s);
  if (!req.ok() || req->uuid != id) return {};
  return {client, std::make_shared<transport::vless::ServerConn>(s)};
}

// Our VLESS adapter through our VLESS server over TLS, relayed by a direct tunnel.
ConnPair VlessOursPair() {
  static const listener::vless::ListenerPtr server = [] {
    config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"conformance", kVlessUser, ""}};
    s.Certificate = TestKeys().cert;
    s.PrivateKey = TestKeys().key;
    auto l = listener::vless::New(s, std::make_shared<testing::DirectTunnel>());
    return l.ok() ? *l : nullptr;
  }();
  if (!server) return {};
  adapter::outbound::VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = server->AddrList().front().AddrPort().Port();
  o.UUID = kVlessUser;
  o.TLS = true;
  o.SkipCertVerify = true;
  auto v = adapter::outbound::NewVless(o);
  if (!v.ok()) return {};
  return ThroughProxy(*v, true);
}

// The Vision flow on both ends over the engine's TLS, led through a (fake) inner TLS 1.3
// handshake so that both directions have gone direct before the suite starts.
ConnPair VisionDirectPair() {
  auto [tc, ts] = EngineTlsPair();
  if (!tc) return {};
  const std::array<uint8_t, 16> id{7, 7, 7};
  auto dst = transport::vless::DstAddr::FromHost("example.com", 443, false);
  transport::vless::Client vc(id, transport::vless::Addons{"xtls-rprx-vision", ""});
  auto client = vc.StreamConn(tc, *dst);
  if (!client.ok()) return {};
  // A client hello, then the server's hello naming TLS 1.3 with AES-128-GCM.
  std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0};
  std::vector<uint8_t> server_hello = {0x03, 0x03};
  server_hello.insert(server_hello.end(), 32, 0xAA);
  server_hello.push_back(0);  // no session id
  server_hello.insert(server_hello.end(), {0x13, 0x01, 0x00, 0x00, 0x26, 0x00, 0x33, 0x00, 0x1C});
  server_hello.insert(server_hello.end(), 28, 0x42);  // a key share's worth of bytes
  server_hello.insert(server_hello.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  server_hello.insert(server_hello.begin(),
                      {0x16, 0x03, 0x03, 0x00, static_cast<uint8_t>(server_hello.size() + 4), 0x02,
                       0x00, 0x00, static_cast<uint8_t>(server_hello.size())});
  const std::vector<uint8_t> app = {0x17, 0x03, 0x03, 0x00, 0x02, 'o', 'k'};
  if ((*client)->Write(hello).err) return {};
  auto req = transport::vless::ReadRequest(*ts);
  if (!req.ok() || req->uuid != id) return {};
  auto server =
      transport::vless::vision::NewConn(std::make_shared<transport::vless::ServerConn>(ts), ts, id);
  if (!server.ok()) return {};
  auto exchange = [](net::Conn& from, net::Conn& to, const std::vector<uint8_t>& b) {
    auto w = std::async(std::launch::async, [&] { return from.Write(b).err; });
    std::vector<uint8_t> got(b.size());
    const bool ok = !net::ReadFull(to, got).err && got == b;
    return !w.get() && ok;
  };
  std::vector<uint8_t> got(hello.size());
  if (net::ReadFull(**server, got).err || got != hello) return {};
  if (!exchange(**server, **client, server_hello) || !exchange(**client, **server, app) ||
      !exchange(**server, **client, app))
    return {};
  // Both write sides are direct; each read side switches at its next read.
  auto client_flow = std::dynamic_pointer_cast<transport::vless::vision::Conn>(*client);
  if (!client_flow || !client_flow->WriteDirect() || !(*server)->WriteDirect()) return {};
  return {*client, *server};
}

// Our VLESS adapter with the Vision flow through our server; plain bytes end the padding.
ConnPair VisionOursPair() {
  static const listener::vless::ListenerPtr server = [] {
    config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"conformance", kVlessUser, "xtls-rprx-vision"}};
    s.Certificate = TestKeys().cert;
    s.PrivateKey = TestKeys().key;
    auto l = listener::vless::New(s, std::make_shared<testing::DirectTunnel>());
    return l.ok() ? *l : nullptr;
  }();
  if (!server) return {};
  adapter::outbound::VlessOption o;
  o.Name = "vless-vision";
  o.Server = "127.0.0.1";
  o.Port = server->AddrList().front().AddrPort().Port();
  o.UUID = kVlessUser;
  o.Flow = "xtls-rprx-vision";
  o.TLS = true;
  o.SkipCertVerify = true;
  auto v = adapter::outbound::NewVless(o);
  if (!v.ok()) return {};
  return ThroughProxy(*v, true);
}

// Two hops of sockets lie between the ends of a proxied pair, each buffering several MiB.
constexpr size_t kProxiedBuffering = 48 << 20;

CONN_CONFORMANCE(TlsListenerConn, {.make = TlsPair});
CONN_CONFORMANCE(TlsClientConn, {.make = TlsPairClientFirst});
CONN_CONFORMANCE(EngineTlsClientConn, {.make = EngineTlsPair});
// The REALITY stream has no half-close: ending the write side ends the connection.
CONN_CONFORMANCE(RealityServerConn, {.make = RealityPair, .half_close = false});
CONN_CONFORMANCE(Socks5Client,
                 {.make = [] { return Socks5Pair(false); }, .buffered_at_most = kProxiedBuffering});
CONN_CONFORMANCE(Socks5TlsClient,
                 {.make = [] { return Socks5Pair(true); }, .buffered_at_most = kProxiedBuffering});
// Debian's trojan server ends both directions of a session once one of them ends.
CONN_CONFORMANCE(TrojanClient, {.make = TrojanPair,
                                .half_close = false,
                                .buffered_at_most = kProxiedBuffering,
                                .unavailable = NoTrojan});
// A WebSocket half close is the close frame, sent once the peer has been quiet a while (so each
// half-close case waits that long); the server with early data differs from the plain one only
// in its first reads and is left out of it.
CONN_CONFORMANCE(WebsocketClient, {.make = [] { return WebsocketPair("/ws"); }});
CONN_CONFORMANCE(WebsocketEarlyDataClient, {.make = [] { return WebsocketPair("/ws?ed=64"); }});
CONN_CONFORMANCE(WebsocketServer, {.make = [] { return WebsocketServerPair("/ws", false); }});
CONN_CONFORMANCE(WebsocketServerEarlyData,
                 {.make = [] { return WebsocketServerPair("/ws?ed=64", false); },
                  .half_close = false});
// The HTTP upgrade leaves the raw TCP stream, which half-closes.
CONN_CONFORMANCE(HttpUpgradeServer, {.make = [] { return WebsocketServerPair("/up", true); }});
// The multiplex stream has no half close of its own: its end frame ends both directions.
CONN_CONFORMANCE(ShadowsocksV2rayPluginClient, {.make = ShadowsocksV2rayPluginPair,
                                                .half_close = false,
                                                .buffered_at_most = kProxiedBuffering,
                                                .unavailable = NoSsV2rayPlugin});
CONN_CONFORMANCE(ShadowsocksGostPluginClient, {.make = ShadowsocksGostPluginPair,
                                               .half_close = false,
                                               .buffered_at_most = kProxiedBuffering,
                                               .unavailable = NoGostPeer});
CONN_CONFORMANCE(HttpConnectClient,
                 {.make = HttpConnectPair, .buffered_at_most = kProxiedBuffering});
// v2ray's direct outbound ends the whole target connection once the request direction has
// ended, so a half-closed client cannot hear the answer through it: half-close is left out.
CONN_CONFORMANCE(VmessAeadClient, {.make = [] { return VmessPair("aes-128-gcm", 0); },
                                   .half_close = false,
                                   .buffered_at_most = kProxiedBuffering,
                                   .unavailable = NoV2ray});
CONN_CONFORMANCE(VmessLegacyClient, {.make = [] { return VmessPair("aes-128-cfb", 4); },
                                     .half_close = false,
                                     .buffered_at_most = kProxiedBuffering,
                                     .unavailable = NoV2ray});
CONN_CONFORMANCE(VlessClient, {.make = [] { return VlessPair(false); },
                               .half_close = false,
                               .buffered_at_most = kProxiedBuffering,
                               .unavailable = NoV2ray});
CONN_CONFORMANCE(VlessWebsocketTlsClient, {.make = [] { return VlessPair(true); },
                                           .half_close = false,
                                           .buffered_at_most = kProxiedBuffering,
                                           .unavailable = NoV2ray});

CONN_CONFORMANCE(VlessServerConn, {.make = VlessServerPair});
CONN_CONFORMANCE(VlessOurServerClient,
                 {.make = VlessOursPair, .buffered_at_most = kProxiedBuffering});
CONN_CONFORMANCE(VisionDirectConn, {.make = VisionDirectPair});
CONN_CONFORMANCE(VisionOurServerClient,
                 {.make = VisionOursPair, .buffered_at_most = kProxiedBuffering});
CONN_CONFORMANCE(VmessServiceAeadConn,
                 {.make = [] { return VmessServicePair("chacha20-poly1305", 0); }});
CONN_CONFORMANCE(VmessServiceLegacyConn,
                 {.make = [] { return VmessServicePair("aes-128-cfb", 4); }});
CONN_CONFORMANCE(VmessMuxSubStream, {.make = VmessMuxPair});

}  // namespace
}  // namespace torvane::listener::conn_conformance_test

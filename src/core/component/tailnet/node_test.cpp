#include "core/component/tailnet/node.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tailnet/control.h"
#include "core/component/tailnet/dns.h"
#include "core/component/tailnet/standin_test.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::tailnet::node_test {
namespace {

namespace t = torvane::testing;

// Keeps the configuration texts the node gives its WireGuard device.
class RecordingTunnel final : public Tunnel {
 public:
  // The view is copied into a string because it is only good for the call. The lock is needed
  // because the node's map task may write while the test thread reads.
  Error IpcSet(std::string_view text) override {
    std::lock_guard lk(mu);
    texts.emplace_back(text);
    return {};
  }
  Error Up() override { return {}; }
  void Close() override {}
  // Returns a copy, so the caller can search it while newer texts arrive. Before the first
  // configuration it is empty, and a check that some text is absent then passes trivially; pair
  // such checks with one for text that must be present.
  std::string Last() {
    std::lock_guard lk(mu);
    return texts.empty() ? std::string() : texts.back();
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// The settings' callbacks capture this object's address, so it must outlive the nodes made from
// them. Each test declares it first, which destroys it last.
struct Fixture {
  t::TempDir dir{"tailnet"};
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  std::mutex logMu;
  std::vector<std::string> logs;

  // Each call names the same state folder and lends the same tunnel, so a second node made from
  // one fixture finds the first one's key and appends to the same list of texts.
  Settings Make(const std::string& url, const std::string& authKey, const std::string& host) {
    Settings s;
    s.Dir = dir / "state";
    s.Hostname = host;
    s.AuthKey = authKey;
    s.ControlURL = url;
    s.Dial = [](const ContextPtr& ctx, std::string_view network, std::string_view address) {
      return net::Dial(ctx, network, address);
    };
    s.Lookup = [](const ContextPtr&, std::string_view host) -> Result<std::vector<net::IP>> {
      if (host == "beta.example") return std::vector<net::IP>{net::IP::V4(192, 0, 2, 9)};
      return Error::New("no such host");
    };
    s.UserLog = [this](const std::string& m) {
      std::lock_guard lk(logMu);
      logs.push_back(m);
    };
    // Neither the stack device nor the listen hook is used, which is why ListenPacket can stay
    // unset above. Ownership is shared, so the recorded texts outlive the node.
    s.NewTunnel = [this](tunstack::DevicePtr, ListenPacketHook) -> Result<TunnelPtr> {
      return TunnelPtr(tunnel);
    };
    return s;
  }
};

const char* kAlphaKey = "GfPvK0A3DeU2mVOLgt6lZpdYJbOHAC4Eb4oWQbxmEHI=";

// Offers both a subnet route and an exit, so a test can check that neither reaches the device
// until the preferences accept it.
control::MapPeer Alpha() {
  control::MapPeer p;
  p.Name = "alpha";
  p.Key = kAlphaKey;
  p.Endpoint = "192.168.210.2:41641";
  p.Addresses = {*net::Prefix::Parse("100.64.0.200/32"),
                 *net::Prefix::Parse("fd7a:115c:a1e0::200/128")};
  p.Routes = {*net::Prefix::Parse("10.77.0.0/24")};
  p.ExitNode = true;
  return p;
}

TEST(TailnetControlTest, RepliesAndURLs) {
  struct Case {
    const char* body;
    const char* error;  // "" when it parses
  } cases[] = {
      {R"({"protocol":"tailnet/1","version":3,"authorized":true,"peers":[]})", ""},
      {"<html>hello</html>", "not a tailnet reply: invalid character '<' at offset 0"},
      {R"({"version":3})", "not a tailnet reply: protocol is not \"tailnet/1\""},
      {R"({"protocol":"tailnet/1"})", "not a tailnet reply: version is missing"},
      {R"({"protocol":"tailnet/1","version":1,"peers":[{"key":"k","addresses":["x"]}]})",
       "not a tailnet reply: addresses: bad prefix \"x\""},
      {R"({"protocol":"tailnet/1","version":1,"peers":[{"name":"a"}]})",
       "not a tailnet reply: a peer has no key"},
      {R"({"protocol":"tailnet/1","version":1,"peers":{}})",
       "not a tailnet reply: peers is not a list"},
      {R"({"protocol":"tailnet/1","version":1,"authorized":"yes"})",
       "not a tailnet reply: authorized is not a boolean"},
  };
  for (const Case& c : cases) {
    auto m = control::ParseMapReply(c.body);
    if (*c.error == 0) {
      EXPECT_TRUE(m.ok()) << c.body << ": " << m.error().Text();
    } else {
      ASSERT_FALSE(m.ok()) << c.body;
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
  // Rows that must fail stop after `ok` and leave the rest zero. The good rows pin the defaults:
  // https without a port gives 443, "/base/" loses its last slash, "/" alone gives an empty
  // prefix, and "[::1]" loses its brackets. 99999 is beyond a 16-bit port.
  struct UrlCase {
    const char* in;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* prefix;
  } urls[] = {
      {"http://127.0.0.1:8080", true, false, "127.0.0.1", 8080, ""},
      {"https://control.test/base/", true, true, "control.test", 443, "/base"},
      {"http://[::1]:9/", true, false, "::1", 9, ""},
      {"ftp://x", false},
      {"http://:80", false},
      {"http://h:99999", false},
      {"http://h/p?q=1", false},
  };
  for (const UrlCase& c : urls) {
    auto u = control::ParseServiceURL(c.in);
    ASSERT_EQ(u.ok(), c.ok) << c.in;
    // Must come before the comparisons: a failing row has a null host and the result holds no URL.
    if (!c.ok) continue;
    EXPECT_EQ(u->TLS, c.tls) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Port, c.port) << c.in;
    EXPECT_EQ(u->Prefix, c.prefix) << c.in;
  }
}

TEST(TailnetNodeTest, StartFailsWithoutAServiceThatSpeaksTheProtocol) {
  Fixture f;
  auto none = Node::New(f.Make("", "k", "me"));
  Error e = none->Start(Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "tailnet: no coordination service: control-url is empty");

  // An HTTP server that answers something else.
  httpserver::Server web(
      [](httpserver::Request&, httpserver::ResponseWriter& w) { w.Write("<html>hello</html>"); });
  // Port 0 lets the system pick a free port, so the URL is built from the listener's address
  // afterwards.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Serving needs its own thread because Start blocks this one until the registration is answered.
  std::thread serving([&] { web.Serve(*ln); });
  const std::string url = "http://" + (*ln)->Address().String();
  auto other = Node::New(f.Make(url, "k", "me"));
  e = other->Start(Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "tailnet: register with " + url +
                          ": not a tailnet reply: invalid character '<' at offset 0");
  web.Close();
  serving.join();
}

TEST(TailnetNodeTest, JoinsWithAuthKeyAndFollowsTheMap) {
  Fixture f;
  testing::StandIn standin;
  standin.AddPeer(Alpha());
  control::MapPeer beta;  // its endpoint by name, looked up through the hook
  beta.Name = "beta";
  beta.Key = "YmV0YWJldGFiZXRhYmV0YWJldGFiZXRhYmV0YWJldGE=";
  beta.Endpoint = "beta.example:51000";
  beta.Addresses = {*net::Prefix::Parse("100.64.0.201/32")};
  standin.AddPeer(beta);
  // The hook is process-wide: it is set before Start so that registration reports it, and cleared
  // below so that later tests don't inherit it.
  SetHostInfoHook([](HostInfo& h) { h.App = "test-app 0.1"; });
  auto node = Node::New(f.Make(standin.URL(), "tskey-test", "me"));
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that Start succeeded.
  ASSERT_FALSE(node->Start(Background()));
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  auto stack = node->Stack(ctx);
  ASSERT_TRUE(stack.ok()) << stack.error().Text();
  auto [ip4, ip6] = node->TailscaleIPs();
  EXPECT_EQ(ip4.String(), testing::StandIn::Addr4(2));
  EXPECT_EQ(ip6.String(), testing::StandIn::Addr6(2));
  auto nodes = standin.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].app, "test-app 0.1");
  EXPECT_EQ(nodes[0].hostname, "me");
  SetHostInfoHook(nullptr);

  // One peer, its addresses only: no routes, no exit node yet.
  const std::string alphaHex = "19f3ef2b40370de53699538b82dea566975825b387002e046f8a1641bc661072";
  std::string conf = f.tunnel->Last();
  EXPECT_NE(conf.find("public_key=" + alphaHex), std::string::npos) << conf;
  EXPECT_NE(conf.find("endpoint=192.168.210.2:41641\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("endpoint=192.0.2.9:51000\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("allowed_ip=100.64.0.200/32\nallowed_ip=fd7a:115c:a1e0::200/128\n"),
            std::string::npos)
      << conf;
  // Alpha advertises this route, but RouteAll starts false and no exit node is chosen. The matches
  // above prove the text isn't empty, which gives these two absences their meaning.
  EXPECT_EQ(conf.find("10.77.0.0/24"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("0.0.0.0/0"), std::string::npos) << conf;

  LocalClient lc = node->Client();
  MaskedPrefs routes;
  routes.RouteAll = true;
  ASSERT_TRUE(lc.EditPrefs(ctx, routes).ok());
  // Read without waiting: EditPrefs is expected to have reconfigured the device by the time it
  // returns.
  EXPECT_NE(f.tunnel->Last().find("allowed_ip=10.77.0.0/24\n"), std::string::npos);

  // By name, from the status.
  auto st = lc.StatusFull(ctx);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->BackendState, kRunning);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].DNSName, "alpha.ts.test.");
  EXPECT_EQ(ExitNodeFromString("gamma", *st).error().Text(),
            "no node found for exit node \"gamma\"");
  EXPECT_EQ(ExitNodeFromString("beta", *st).error().Text(),
            "node \"beta\" does not offer to be an exit node");
  auto exit = ExitNodeFromString("alpha", *st);
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  EXPECT_EQ(exit->String(), "100.64.0.200");
  MaskedPrefs byName;
  // The outer optional marks the field as changed and the inner one holds the value; marked but
  // empty would mean no exit node. RouteAll stays unmarked, so this edit doesn't touch it.
  byName.ExitNodeIP = std::optional<net::IP>(*exit);
  ASSERT_TRUE(lc.EditPrefs(ctx, byName).ok());
  EXPECT_NE(f.tunnel->Last().find("allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"), std::string::npos);
  // Status is a snapshot, so the earlier copy can't show the new exit node.
  st = lc.StatusFull(ctx);
  EXPECT_TRUE(st->Peers[0].ExitNode);

  // The node's DNS: the map's names, the rest refused.
  auto a = lc.QueryDNS(ctx, "alpha.ts.test.", "A");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // A DNS header takes 12 bytes. The low four bits of byte 3 are the response code and byte 7 is
  // the low half of the answer count; with nothing after the single answer, the last four bytes
  // are its IPv4 address.
  ASSERT_GE(a->size(), 12u);
  EXPECT_EQ((*a)[3] & 0xf, 0);  // NOERROR
  EXPECT_EQ((*a)[7], 1);        // one answer
  EXPECT_EQ(std::vector<uint8_t>(a->end() - 4, a->end()), (std::vector<uint8_t>{100, 64, 0, 200}));
  // The node's own name, in mixed case and without the final dot, must match as well.
  auto six = lc.QueryDNS(ctx, "ME.ts.test", "AAAA");
  ASSERT_TRUE(six.ok());
  EXPECT_EQ((*six)[7], 1);
  auto other = lc.QueryDNS(ctx, "example.com.", "A");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)[3] & 0xf, 5);  // REFUSED
  // An unknown type mnemonic is an error of the call, not a DNS reply with a failure code.
  EXPECT_FALSE(lc.QueryDNS(ctx, "alpha.ts.test.", "NOPE").ok());

  // The key stays in the state folder: a second node from it is the same node.
  node->Close();
  auto again = Node::New(f.Make(standin.URL(), "tskey-test", "me"));
  ASSERT_FALSE(again->Start(Background()));
  ASSERT_TRUE(again->Stack(ctx).ok());
  EXPECT_EQ(standin.Nodes().size(), 1u);
  EXPECT_EQ(again->TailscaleIPs().first.String(), testing::StandIn::Addr4(2));
  again->Close();
  cancel();
}

TEST(TailnetNodeTest, WithoutAuthKeyWaitsForApproval) {
  Fixture f;
  testing::StandIn standin;
  auto node = Node::New(f.Make(standin.URL(), "", "waiting"));
  // Lacking authorization isn't a failure of Start; the node stays up and waits for login.
  ASSERT_FALSE(node->Start(Background()));
  LocalClient lc = node->Client();
  auto w = lc.WatchNotifications(Background(), true);
  ASSERT_TRUE(w.ok());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  auto first = (*w)->Next(ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->State, kNeedsLogin);
  {
    std::lock_guard lk(f.logMu);
    ASSERT_FALSE(f.logs.empty());
    EXPECT_EQ(f.logs[0], "To authenticate, visit: " + standin.URL() + "/login/2");
  }
  // A dial's own context ends its wait.
  auto [short_ctx, short_cancel] = WithCancel(Background());
  // Cancelled before the call, so Stack, which would otherwise wait for the login, returns at once
  // with the context's error.
  short_cancel();
  auto gone = node->Stack(short_ctx);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "context canceled");

  // Starts as an error, so the final check passes only if the thread stored a device.
  Result<tunstack::DevicePtr> waited = Error::New("not yet");
  // A plain copy, because a lambda can't capture a structured binding before C++20.
  ContextPtr dialCtx = ctx;
  std::thread waiter([&] { waited = node->Stack(dialCtx); });
  standin.Approve("waiting");
  // The join also makes it safe to read `waited`, which the other thread wrote.
  waiter.join();
  EXPECT_TRUE(waited.ok()) << waited.error().Text();
  auto next = (*w)->Next(ctx);
  ASSERT_TRUE(next.ok());
  // States are coalesced, so the next one may be Starting or already Running; only leaving
  // NeedsLogin is certain.
  EXPECT_NE(next->State, kNeedsLogin);
  node->Close();
  cancel();
}

}  // namespace
}  // namespace torvane::tailnet::node_test

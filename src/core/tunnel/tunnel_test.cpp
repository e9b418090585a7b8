/*
 * Drives the tunnel end to end over real loopback sockets: the tests build an inbound pair and
 * metadata, run the road in a thread, and check what the client receives, what the statistics
 * manager lists and counts, and which log lines appear. Fake outbounds count dials, demand early
 * bytes or alter traffic, so an outcome can be traced to one step of the road. Other tests call
 * the decision and metadata steps directly, without a connection. A test that starts a road joins
 * it before its sockets and fixture go away, because the thread uses the fixture's tunnel.
 */
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/common/net/copy.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/component/loopback/detector.h"
#include "core/constant/conn_wrapper.h"
#include "core/log/lines_test.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/tunnel/dns_dialer.h"
#include "core/tunnel/retry.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"
#include "testing/wait.h"

namespace torvane::tunnel::tunnel_test {
namespace {

using adapter::outbound::Base;
using adapter::outbound::BaseOption;
using constant::Metadata;
using constant::MetadataPtr;

using log::testing::LogLines;

// A loopback echo server.
class Echo {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports, so tests never compete for
  // a fixed one. The accept loop ends when Accept fails, which is how the destructor stops it.
  Echo() : listener_(*net::Listen("tcp", "127.0.0.1:0")) {
    thread_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        // Each connection gets its own thread and its own copy of the pointer, since c dies at the
        // end of the loop pass.
        conns_.push_back(std::thread([conn = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = conn->Read(buf);
            // Bytes are echoed before the error is looked at, because one read may return both
            // data and the end of the stream.
            if (r.n > 0 && conn->Write(std::span<const uint8_t>(buf, r.n)).err) break;
            if (r.err) break;
          }
          conn->Close();
        }));
      }
    });
  }
  ~Echo() {
    // The order matters: closing the listener ends the accept loop, and joining that thread first
    // means nothing appends to conns_ while it is walked. Joining the echo threads then waits for
    // their peers to close, so a connection left open by a test would block here.
    listener_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return listener_->Address().AddrPort().Port(); }

 private:
  net::ListenerPtr listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A connected pair of loopback sockets: the client end and the end the tunnel takes.
struct Inbound {
  // One thread can do both halves: the system completes the connect through the listen backlog, so
  // Dial returns before Accept is called. The listener is only needed for this one pair.
  Inbound() {
    auto l = *net::Listen("tcp", "127.0.0.1:0");
    client = *net::Dial(Background(), "tcp", l->Address().String());
    server = *l->Accept();
    l->Close();
  }
  net::ConnPtr client, server;
};

// An adapter that fails every dial with err, counting the attempts.
class FailingAdapter final : public Base {
 public:
  // The option leaves UDP unset, and the decision tests rely on the tunnel treating this adapter
  // as one without UDP.
  FailingAdapter(std::string name, Error err)
      : Base(BaseOption{.Name = std::move(name), .Type = constant::AdapterType::Socks5}),
        err_(err) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override {
    ++attempts;
    return err_;
  }
  // Atomic because the road's thread increments it while the test's thread holds the adapter too.
  std::atomic<int> attempts{0};

 private:
  Error err_;
};

// An outbound that must send the client's first bytes before it counts as open.
class EarlyConn final : public constant::PassThroughWrapper {
 public:
  using PassThroughWrapper::PassThroughWrapper;
  // True until the first Write, so the tunnel sees an outbound that is still waiting for the
  // client's bytes.
  std::optional<bool> NeedHandshake() const override { return !wrote_.load(); }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The exchange lets exactly one write be recorded, so first holds what arrived in the opening
    // write alone and later relay traffic cannot overwrite it.
    if (!wrote_.exchange(true)) first.assign(p.begin(), p.end());
    return inner_->Write(p);
  }
  std::vector<uint8_t> first;

 private:
  std::atomic<bool> wrote_{false};
};

class EarlyAdapter final : public Base {
 public:
  explicit EarlyAdapter(uint16_t port)
      : Base(BaseOption{.Name = "Early", .Type = constant::AdapterType::Vless}), port_(port) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx, const MetadataPtr&) override {
    // The hook runs before the delay, so a hook that waits for the client's write guarantees the
    // bytes are in the socket for the whole of dial_delay.
    if (while_dialing) while_dialing();
    if (dial_delay > Duration(0)) std::this_thread::sleep_for(dial_delay);
    auto c = net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port_));
    if (!c.ok()) return c.error();
    // Kept so the test can look at the recorded bytes after the road has taken the connection; a
    // further dial replaces it.
    last = std::make_shared<EarlyConn>(adapter::outbound::NewConn(*c, *this));
    return constant::ConnPtr(last);
  }
  std::shared_ptr<EarlyConn> last;
  Duration dial_delay{0};
  std::function<void()> while_dialing;  // runs at the start of each dial

 private:
  uint16_t port_;
};

// A transforming layer that overrides none of the capability flags: each byte it writes goes out
// one higher and each byte it reads comes back one higher, so an echo behind it answers "b" with
// "d", and a copy that stepped around either direction would be seen.
class ShiftingLayer final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::IoResult Read(std::span<uint8_t> p) override {
    net::IoResult r = inner_->Read(p);
    // Only the r.n bytes really read are shifted, including those that arrive together with an
    // error; the rest of the buffer is not ours to touch.
    for (size_t i = 0; i < r.n; ++i) ++p[i];
    return r;
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The caller's bytes are const, so the shift is done on a copy. The length is unchanged, so
    // the returned count still fits the caller's buffer.
    std::vector<uint8_t> shifted(p.begin(), p.end());
    for (uint8_t& b : shifted) ++b;
    return inner_->Write(shifted);
  }
};

class ShiftingAdapter final : public Base {
 public:
  explicit ShiftingAdapter(uint16_t port)
      : Base(BaseOption{.Name = "Shifting", .Type = constant::AdapterType::Socks5}), port_(port) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx, const MetadataPtr&) override {
    auto c = net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port_));
    if (!c.ok()) return c.error();
    // The layer sits beneath the outbound's own connection wrapper, so a copy that unwraps from
    // the outside meets it last, just before the plain socket.
    return adapter::outbound::NewConn(std::make_shared<ShiftingLayer>(*c), *this);
  }

 private:
  uint16_t port_;
};

MetadataPtr Meta(uint16_t port, constant::Type type = constant::Type::SOCKS5) {
  auto m = std::make_shared<Metadata>();
  m->Type = type;
  m->SrcIP = *net::IP::Parse("127.0.0.1");
  m->SrcPort = 1234;
  m->DstIP = *net::IP::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

std::vector<constant::RulePtr> Rules(std::initializer_list<std::string> lines) {
  std::vector<constant::RulePtr> out;
  // The parse result is dereferenced unchecked, so each line must be a valid rule; a proxy name
  // that does not exist is still accepted here and is left to the decision.
  for (const auto& l : lines) out.push_back(*rules::ParseRuleLine(l));
  return out;
}

// Blocks until at least n bytes came or the read failed. An empty result therefore means the
// stream ended without a byte, which is how tests recognise a refused connection. It may return
// more than n, as a read takes up to 256 bytes.
std::string Recv(const net::ConnPtr& c, size_t n) {
  std::string out;
  uint8_t buf[256];
  while (out.size() < n) {
    auto r = c->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

class TunnelTest : public ::testing::Test {
 protected:
  // The tunnel starts out suspended, so without OnRunning every road in these tests would be
  // refused.
  TunnelTest() : tunnel(std::make_shared<Tunnel>(manager)) {
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
    // GLOBAL is made to reject so that a decision by global mode can be told apart from the DIRECT
    // that is used when no rule matches.
    proxies["GLOBAL"] = proxies["REJECT"];
    tunnel->UpdateProxies(proxies, {});
    tunnel->OnRunning();
  }

  // Runs the road for one inbound in a thread; join() waits for it.
  std::thread Handle(const Inbound& in, MetadataPtr m) {
    // The connection and metadata are captured by value, so the thread keeps them alive itself;
    // the fixture is captured by pointer and must outlive it, hence the join in each test.
    return std::thread([this, conn = in.server, m] { tunnel->HandleTCPConn(conn, m); });
  }

  // Declared before the tunnel, which keeps a plain reference to it: members are destroyed in
  // reverse order, so the manager is still there when the tunnel goes.
  statistic::Manager manager;
  TunnelPtr tunnel;
  ProxyMap proxies;
};

TEST_F(TunnelTest, RelaysTracksListsClosesByIdAndCounts) {
  Echo echo;
  LogLines logs;
  tunnel->UpdateRules({}, Rules({"DST-PORT," + std::to_string(echo.Port()) + ",DIRECT"}), nullptr,
                      {});
  Inbound in;
  // Taken before the road starts, so the later check measures an increase: at least one splice for
  // each of the two directions, whatever earlier tests added.
  const uint64_t splices = net::SpliceCopyCount();
  std::thread road = Handle(in, Meta(echo.Port()));

  ASSERT_FALSE(
      in.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5)).err);
  EXPECT_EQ(Recv(in.client, 5), "hello");
  // The relay counts a write once it returns, which can be after the echo came back: in both
  // directions, the download's write (towards this client) too.
  EXPECT_TRUE(
      testing::Eventually([&] { return manager.Total() == std::pair<int64_t, int64_t>(5, 5); }));
  // Between two plain sockets the bytes never enter user space, counted all the same.
  EXPECT_GE(net::SpliceCopyCount(), splices + 2);

  // The client has not closed yet, so the connection must still be listed with the rule and chain
  // that were chosen for it.
  statistic::Snapshot snap = manager.GetSnapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  const auto info = snap.Connections[0];
  Json j = info->ToJson();
  EXPECT_EQ(j["rule"], "DstPort");
  EXPECT_EQ(j["rulePayload"], std::to_string(echo.Port()));
  EXPECT_EQ(j["chains"], Json::array({"DIRECT"}));
  EXPECT_EQ(j["metadata"]["destinationPort"], std::to_string(echo.Port()));
  EXPECT_EQ(j["upload"], 5);
  EXPECT_EQ(j["download"], 5);
  Json sj = snap.ToJson();
  EXPECT_EQ(sj["connections"].size(), 1u);

  // Closing by id ends the road; the client sees the end.
  auto tracker = manager.Get(info->UUID.String());
  ASSERT_TRUE(tracker);
  // Closing the tracker from outside must unblock the relay; otherwise the join on the next line
  // would never return, since the client end stays open.
  tracker->CloseTracker();
  road.join();
  EXPECT_EQ(Recv(in.client, 1), "");
  EXPECT_FALSE(manager.Get(info->UUID.String()));
  // Totals belong to the manager, not to the connection, so they keep the 5 bytes each way after
  // the tracker has left.
  EXPECT_EQ(manager.Total(), (std::pair<int64_t, int64_t>(5, 5)));
  // An empty list is written as JSON null, not as an empty array, and clients of the snapshot see
  // that form.
  EXPECT_TRUE(manager.GetSnapshot().ToJson()["connections"].is_null());
  const std::string dst = "127.0.0.1:" + std::to_string(echo.Port());
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1234 --> " + dst + " match DstPort(" +
                       std::to_string(echo.Port()) + ") using DIRECT"));
}

// The relay runs both directions through a layer that transforms bytes and says nothing about
// being replaceable, under the tracker that counts them (which the copy still steps past).
TEST_F(TunnelTest, RelayRunsItsBytesThroughATransformingLayer) {
  Echo echo;
  proxies["Shifting"] = adapter::NewProxy(std::make_shared<ShiftingAdapter>(echo.Port()));
  tunnel->UpdateProxies(proxies, {});
  tunnel->UpdateRules({}, Rules({"MATCH,Shifting"}), nullptr, {});
  Inbound in;
  std::thread road = Handle(in, Meta(echo.Port()));
  // 200 << 10 is 204800 bytes, far more than Recv's 256-byte buffer. It is written from a second
  // thread because writing all of it before reading could fill the socket buffers along the echo
  // path and stall both ends.
  const std::string sent(200 << 10, 'a');  // several reads of the copy, each through the layer
  std::thread writer([&] {
    EXPECT_FALSE(in.client
                     ->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()),
                                                      sent.size()))
                     .err);
  });
  // Each 'a' becomes 'b' on its way out, is echoed, and becomes 'c' on its way back. A 'b' here
  // would mean one direction bypassed the layer, an 'a' that both did.
  EXPECT_EQ(Recv(in.client, sent.size()), std::string(sent.size(), 'c'));
  writer.join();
  EXPECT_TRUE(testing::Eventually([&] {
    return manager.Total() ==
           std::pair<int64_t, int64_t>(int64_t(sent.size()), int64_t(sent.size()));
  }));
  in.client->Close();
  road.join();
}

// A relay that ends by the client's close leaves nothing behind: the tracker has left the
// statistics, the outbound side is closed (the echo sees its end) and so is the inbound one.
TEST_F(TunnelTest, ClientCloseEndsTheRoadAndReleasesBothSides) {
  Echo echo;
  tunnel->UpdateRules({}, Rules({"MATCH,DIRECT"}), nullptr, {});
  Inbound in;
  std::thread road = Handle(in, Meta(echo.Port()));
  ASSERT_FALSE(
      in.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)).err);
  EXPECT_EQ(Recv(in.client, 2), "hi");
  // Checked while the client is still open, so that the empty list after the join shows a removal
  // and not a connection that was never listed.
  ASSERT_EQ(manager.GetSnapshot().Connections.size(), 1u);
  in.client->Close();
  road.join();
  EXPECT_TRUE(manager.GetSnapshot().Connections.empty());
  EXPECT_EQ(manager.Total(), (std::pair<int64_t, int64_t>(2, 2)));
  // The inbound connection was closed by the relay: using it fails as a closed one.
  uint8_t b;
  EXPECT_TRUE(in.server->Read(std::span<uint8_t>(&b, 1)).err);
}

TEST_F(TunnelTest, RejectRuleClosesWithItsLine) {
  LogLines logs;
  tunnel->UpdateRules({}, Rules({"DST-PORT,9,REJECT"}), nullptr, {});
  Inbound in;
  std::thread road = Handle(in, Meta(9));
  // The client sees the end of the stream without a byte. Nothing has to listen on port 9, as the
  // rule picks REJECT.
  EXPECT_EQ(Recv(in.client, 1), "");
  in.client->Close();
  road.join();
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1234 --> 127.0.0.1:9 match DstPort(9) using REJECT"));
  EXPECT_TRUE(manager.GetSnapshot().Connections.empty());
}

TEST_F(TunnelTest, NoRuleGoesDirectAndSuperRulesDecideInEveryMode) {
  Echo echo;
  LogLines logs;
  const std::string dst = "127.0.0.1:" + std::to_string(echo.Port());
  {
    Inbound in;
    // No rules were installed at all, so this is the fallback case. The client closes at once
    // because only the logged decision matters here.
    std::thread road = Handle(in, Meta(echo.Port()));
    in.client->Close();
    road.join();
  }
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1234 --> " + dst + " doesn't match any rule using DIRECT"));

  tunnel->SetMode(TunnelMode::Global);  // GLOBAL is REJECT here
  // Global mode alone would reject, so the echoed byte below can only come from the super rule
  // deciding before the mode is consulted.
  tunnel->UpdateRules(Rules({"NETWORK,tcp,DIRECT"}), {}, nullptr, {});
  {
    Inbound in;
    std::thread road = Handle(in, Meta(echo.Port()));
    ASSERT_FALSE(
        in.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)).err);
    EXPECT_EQ(Recv(in.client, 1), "x");
    EXPECT_EQ(manager.GetSnapshot().Connections.at(0)->Rule, "Network");
    in.client->Close();
    road.join();
  }
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1234 --> " + dst + " match Network(tcp) using DIRECT"));

  // With the super rule gone the mode decides again: GLOBAL stands for REJECT, the client gets
  // nothing, and the log line names no rule.
  tunnel->UpdateRules({}, {}, nullptr, {});
  {
    Inbound in;
    std::thread road = Handle(in, Meta(echo.Port()));
    EXPECT_EQ(Recv(in.client, 1), "");
    in.client->Close();
    road.join();
  }
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:1234 --> " + dst + " using GLOBAL"));
}

TEST_F(TunnelTest, RetriesStopAtTheBoundAndOnStopErrors) {
  auto flaky = std::make_shared<FailingAdapter>("Flaky", Error::New("boom"));
  auto looped = std::make_shared<FailingAdapter>("Looped", loopback::ErrReject);
  proxies["Flaky"] = adapter::NewProxy(flaky);
  proxies["Looped"] = adapter::NewProxy(looped);
  tunnel->UpdateProxies(proxies, {});
  tunnel->UpdateRules({}, Rules({"DST-PORT,1,Flaky", "DST-PORT,2,Looped"}), nullptr, {});
  LogLines logs;
  {
    Inbound in;
    // No client close is needed for the join: the road gives up by itself once the dial has failed
    // for good.
    Handle(in, Meta(1)).join();
  }
  // An ordinary error is retried up to the bound, and each failed attempt leaves its own warning,
  // so the log count below equals the attempt count.
  EXPECT_EQ(flaky->attempts, kMaxRetries);
  EXPECT_EQ(
      logs.Count("[TCP] dial Flaky (match DstPort/1) 127.0.0.1:1234 --> 127.0.0.1:1 error: boom"),
      kMaxRetries);
  {
    Inbound in;
    Handle(in, Meta(2)).join();
  }
  // The loopback error ends the retries at the first attempt, since dialling again would only meet
  // the same refusal.
  EXPECT_EQ(looped->attempts, 1);
  // A wrapped error must still stop the retries, because outbounds add their own context to what
  // they return.
  EXPECT_TRUE(ShouldStopRetry(Errorf("dial: %w", loopback::ErrReject)));
  EXPECT_FALSE(ShouldStopRetry(Error::New("reject loopback connection")));  // identity, not text
}

TEST_F(TunnelTest, StatusGatesAdmission) {
  Echo echo;
  LogLines logs;
  tunnel->OnInnerLoading();
  {
    Inbound in;
    std::thread road = Handle(in, Meta(echo.Port()));
    // A SOCKS5 connection is refused while only inner ones are admitted: it ends without a byte
    // and before the client closes, so the tunnel is the side that closed it.
    EXPECT_EQ(Recv(in.client, 1), "");
    road.join();
  }
  {
    Inbound in;
    std::thread road = Handle(in, Meta(echo.Port(), constant::Type::INNER));
    ASSERT_FALSE(
        in.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("y"), 1)).err);
    EXPECT_EQ(Recv(in.client, 1), "y");
    in.client->Close();
    road.join();
  }
  // Only the inner connection left a line.
  EXPECT_EQ(logs.Count("[TCP] ", ":" + std::to_string(echo.Port())), 1);
  tunnel->OnSuspend();
  Inbound in;
  // Even an inner connection, admitted a moment ago in the inner status, is refused while
  // suspended.
  std::thread road = Handle(in, Meta(echo.Port(), constant::Type::INNER));
  EXPECT_EQ(Recv(in.client, 1), "");
  road.join();
}

TEST_F(TunnelTest, HandshakeBytesGoFirstAndCountAsUpload) {
  Echo echo;
  auto early = std::make_shared<EarlyAdapter>(echo.Port());
  proxies["Early"] = adapter::NewProxy(early);
  tunnel->UpdateProxies(proxies, {});
  tunnel->UpdateRules({}, Rules({"MATCH,Early"}), nullptr, {});
  Inbound in;
  const std::string hello(517, 'h');
  // Written before the road starts, so the bytes are already waiting when the tunnel looks for
  // something to send with the handshake.
  ASSERT_FALSE(in.client
                   ->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()),
                                                    hello.size()))
                   .err);
  std::thread road = Handle(in, Meta(echo.Port()));
  EXPECT_EQ(Recv(in.client, hello.size()), hello);
  ASSERT_TRUE(early->last);
  EXPECT_EQ(std::string(early->last->first.begin(), early->last->first.end()), hello);
  auto snap = manager.GetSnapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  // Exactly 517 shows that the bytes sent ahead of the relay are counted once, neither missed nor
  // counted again when the relay takes over.
  EXPECT_EQ(snap.Connections[0]->UploadTotal.load(), 517);
  EXPECT_EQ(manager.Total().first, 517);
  in.client->Close();
  road.join();
}

// The client's first bytes reach a handshake outbound whether they arrive while its dial runs or
// were waiting in the socket when a slow dial (longer than the peek time) ends. The dial waits
// until the client has written, so the bytes are there however slow the machine is.
TEST_F(TunnelTest, HandshakeBytesFoundAfterFastAndSlowDials) {
  // 400 ms is twice kPeekTimeout (200 ms), so in the second pass the dial uses up the whole peek
  // time and only the kMinPeekWait of 1 ms remains to find the bytes.
  for (Duration dial_delay : {Duration(0), Duration(milliseconds(400))}) {
    Echo echo;
    auto early = std::make_shared<EarlyAdapter>(echo.Port());
    early->dial_delay = dial_delay;
    std::promise<void> written;
    // A shared future, because the std::function that captures it requires a copyable callable and
    // a plain future can only be moved.
    std::shared_future<void> wrote = written.get_future().share();
    early->while_dialing = [wrote] { wrote.wait(); };
    proxies["Early"] = adapter::NewProxy(early);
    tunnel->UpdateProxies(proxies, {});
    tunnel->UpdateRules({}, Rules({"MATCH,Early"}), nullptr, {});
    Inbound in;
    std::thread road = Handle(in, Meta(echo.Port()));
    const std::string hello = "first bytes";
    const net::IoResult w = in.client->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    // Set only after the write has returned, so the dial cannot go on before the bytes are in the
    // socket, and before the result is checked, so a failed write does not leave the dial waiting.
    written.set_value();
    ASSERT_FALSE(w.err);
    EXPECT_EQ(Recv(in.client, hello.size()), hello);
    ASSERT_TRUE(early->last);
    EXPECT_EQ(std::string(early->last->first.begin(), early->last->first.end()), hello);
    in.client->Close();
    road.join();
  }
}

TEST_F(TunnelTest, DecisionSkipsPassMissingAndUdpLessTargets) {
  auto noUdp = std::make_shared<FailingAdapter>("NoUDP", Error::New("unused"));
  proxies["NoUDP"] = adapter::NewProxy(noUdp);
  tunnel->UpdateProxies(proxies, {});
  // For TCP the first rule matches but PASS is stepped over, the second names a proxy that does
  // not exist, and so the third decides.
  tunnel->UpdateRules({}, Rules({"NETWORK,tcp,PASS", "NETWORK,tcp,Nowhere", "MATCH,NoUDP"}),
                      nullptr, {});
  LogLines logs;

  auto tcp = Meta(80);
  auto d = tunnel->ResolveMetadata(tcp);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->proxy->Name(), "NoUDP");
  EXPECT_EQ(d->rule->RuleType().String(), "Match");
  EXPECT_TRUE(logs.Has("PASS match Pass rule"));

  auto udp = Meta(53);
  // The two tcp rules no longer match and MATCH,NoUDP is skipped for lack of UDP. With the list
  // used up, the result is DIRECT with no rule attached.
  udp->NetWork = constant::NetWork::UDP;
  d = tunnel->ResolveMetadata(udp);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->proxy->Name(), "DIRECT");
  EXPECT_FALSE(d->rule);
  EXPECT_TRUE(logs.Has("NoUDP UDP is not supported"));

  auto special = Meta(80);
  special->SpecialProxy = "Gone";
  // A missing special proxy is an error and does not fall back to the rules, unlike a missing
  // proxy named by a rule.
  EXPECT_EQ(tunnel->ResolveMetadata(special).error().Text(), "proxy Gone not found");
  EXPECT_FALSE(tunnel->HasProxy("Gone"));
  EXPECT_TRUE(tunnel->HasProxy("REJECT"));
  special->SpecialProxy = "REJECT";
  EXPECT_EQ(tunnel->ResolveMetadata(special)->proxy->Name(), "REJECT");

  // Sub-rule lists chosen by the inbound.
  auto subs = std::make_shared<rules::common::SubRulesMap>();
  (*subs)["only-reject"] = Rules({"MATCH,REJECT"});
  // The main list would choose DIRECT, so the REJECT below shows that the inbound's named list
  // replaced it.
  tunnel->UpdateRules({}, Rules({"MATCH,DIRECT"}), subs, {});
  auto listed = Meta(80);
  listed->SpecialRules = "only-reject";
  EXPECT_EQ(tunnel->ResolveMetadata(listed)->proxy->Name(), "REJECT");
  EXPECT_TRUE(logs.Has("[Rule] use only-reject rules"));

  // A tunnel without DIRECT refuses rather than dialling nothing.
  tunnel->UpdateProxies({}, {});
  EXPECT_EQ(tunnel->ResolveMetadata(Meta(80)).error().Text(), "proxy DIRECT not found");
}

TEST_F(TunnelTest, ProcessIsLookedUpOnceAndOnlyWhenNeeded) {
  // Stays open through the whole test, because the lookup needs a live socket to find an owner.
  Inbound in;  // a real local socket, so the lookup finds this test process
  auto m = Meta(80);
  m->SrcIP = in.client->LocalAddr().AddrPort().Addr();
  m->SrcPort = in.client->LocalAddr().AddrPort().Port();
  // Where the connection arrived: with it the lookup names the owner of this very connection,
  // not another program's socket that shares the local port.
  m->InIP = in.client->RemoteAddr().AddrPort().Addr();
  m->InPort = in.client->RemoteAddr().AddrPort().Port();
  tunnel->UpdateRules(
      {},
      Rules({"PROCESS-NAME,nothing-like-this,REJECT", "PROCESS-NAME-WILDCARD,*torvane*,DIRECT"}),
      nullptr, {});
  auto d = tunnel->ResolveMetadata(m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->proxy->Name(), "DIRECT");
  EXPECT_EQ(m->Process, "torvane_tunnel_test");
  EXPECT_FALSE(m->ProcessPath.empty());

  // The same rules and the same socket as before: with the lookup off the process stays empty, so
  // even the wildcard rule that matched above does not.
  tunnel->SetFindProcessMode(process::FindProcessMode::Off);
  auto off = Meta(80);
  off->SrcIP = m->SrcIP;
  off->SrcPort = m->SrcPort;
  off->InIP = m->InIP;
  off->InPort = m->InPort;
  d = tunnel->ResolveMetadata(off);
  EXPECT_TRUE(off->Process.empty());
  EXPECT_EQ(d->proxy->Name(), "DIRECT");  // no rule matched
  EXPECT_FALSE(d->rule);

  // No rule asks for the process now, so a filled name shows that this mode performs the lookup
  // regardless of the rules.
  tunnel->SetFindProcessMode(process::FindProcessMode::Always);
  tunnel->UpdateRules({}, {}, nullptr, {});
  auto always = Meta(80);
  always->SrcIP = m->SrcIP;
  always->SrcPort = m->SrcPort;
  always->InIP = m->InIP;
  always->InPort = m->InPort;
  ASSERT_TRUE(tunnel->ResolveMetadata(always).ok());
  EXPECT_EQ(always->Process, "torvane_tunnel_test");
}

TEST_F(TunnelTest, ConcurrentDecisionsWhileRulesAndProxiesAreReplaced) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> decided{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto m = Meta(443);
        m->Host = "www.example.org";
        auto d = tunnel->ResolveMetadata(m);
        ASSERT_TRUE(d.ok());
        // REJECT comes from the suffix rule; DIRECT is possible only for decisions made before the
        // first UpdateRules. No mix of old and new tables may produce another result or an error.
        ASSERT_TRUE(d->proxy->Name() == "REJECT" || d->proxy->Name() == "DIRECT");
        ++decided;
      }
    });
  // Both tables are replaced on every pass, each with an equivalent one, so the readers keep
  // crossing snapshot changes while the expected answer stays the same.
  for (int i = 0; i < 200; ++i) {
    tunnel->UpdateRules(
        {}, Rules({"DOMAIN-KEYWORD,nothing,DIRECT", "DOMAIN-SUFFIX,example.org,REJECT"}), nullptr,
        {});
    tunnel->UpdateProxies(proxies, {});
  }
  while (decided.load() < 100) std::this_thread::yield();
  // Set only after the replacements are done and 100 decisions were made, so a fast writer cannot
  // finish before the readers have done real work.
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(TunnelMode, Texts) {
  TunnelMode m;
  EXPECT_EQ(m.String(), "rule");
  // An error that tests false means success, and the upper-case spelling is accepted.
  EXPECT_FALSE(m.UnmarshalText("GLOBAL"));
  EXPECT_EQ(m, TunnelMode::Global);
  EXPECT_EQ(m.UnmarshalText("nope").Text(), "invalid mode");
  // A text that cannot be parsed leaves the earlier mode in place.
  EXPECT_EQ(m, TunnelMode::Global);
  // A number outside the known modes still has a text, so logging one is harmless.
  EXPECT_EQ(TunnelMode(9).String(), "Unknown");
  EXPECT_EQ(TunnelStatus(TunnelStatus::Inner).String(), "inner");
}

TEST(FixMetadata, CanonicalDestination) {
  Metadata m;
  m.DstIP = *net::IP::Parse("::ffff:10.0.0.1");
  FixMetadata(m);
  EXPECT_EQ(m.DstIP.String(), "10.0.0.1");
  m.Host = "::ffff:192.168.1.1";
  FixMetadata(m);
  EXPECT_EQ(m.DstIP.String(), "192.168.1.1");
  EXPECT_TRUE(m.Host.empty());
  m.Host = "example.com";
  FixMetadata(m);
  EXPECT_EQ(m.Host, "example.com");
}

// Hosts table and fake-IP reverse lookups through an installed DNS view.
class FakeDns final : public DnsView {
 public:
  bool HasEnhancer() const override { return true; }
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IP& ip) const override {
    // The single known record. Other 198.18 addresses still count as fake by their prefix but have
    // no host, which gives the tests their missing-record case.
    if (ip.String() == "198.18.0.5") return "mapped.example";
    return std::nullopt;
  }
  bool IsFakeIP(const net::IP& ip) const override { return ip.String().starts_with("198.18."); }
  std::optional<HostsEntry> SearchHosts(std::string_view host) const override {
    // An entry carries either addresses or another name; this one pins an address, the next one
    // redirects to a different host.
    if (host == "pinned.example") return HostsEntry{{*net::IP::Parse("10.9.9.9")}, ""};
    if (host == "alias.example") return HostsEntry{{}, "target.example"};
    return std::nullopt;
  }
};

TEST_F(TunnelTest, ReverseLookupsAndHostsTable) {
  tunnel->SetDnsView(std::make_shared<FakeDns>());
  Metadata fake;
  fake.DstIP = *net::IP::Parse("198.18.0.5");
  EXPECT_FALSE(tunnel->PreHandleMetadata(fake));
  EXPECT_EQ(fake.Host, "mapped.example");
  // The fake address is cleared once the host is known, as it means nothing outside the enhancer
  // and must not be dialled.
  EXPECT_FALSE(fake.DstIP.IsValid());
  EXPECT_EQ(fake.DNSMode, constant::DNSMode::DNSFakeIP);

  Metadata missing;
  missing.DstIP = *net::IP::Parse("198.18.0.77");
  EXPECT_EQ(tunnel->PreHandleMetadata(missing).Text(), "fake DNS record 198.18.0.77 missing");

  Metadata alias;
  alias.Host = "alias.example";
  EXPECT_FALSE(tunnel->PreHandleMetadata(alias));
  EXPECT_EQ(alias.Host, "target.example");

  // A pinned host is matched by its table address without resolving.
  tunnel->UpdateRules({}, Rules({"IP-CIDR,10.9.9.0/24,REJECT"}), nullptr, {});
  auto pinned = std::make_shared<Metadata>();
  pinned->Host = "pinned.example";
  pinned->DstPort = 443;
  EXPECT_EQ(tunnel->ResolveMetadata(pinned)->proxy->Name(), "REJECT");

  // The road gives up on a missing fake-IP record.
  LogLines logs;
  Inbound in;
  auto m = Meta(80);
  m->DstIP = *net::IP::Parse("198.18.0.77");
  // The road ends on its own before any decision, so the join needs no client close.
  Handle(in, m).join();
  EXPECT_TRUE(
      logs.Has("[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:1234 --> "
               "198.18.0.77:80, give up"));
}

// A nameserver reached through a named outbound or the rules: its connection is listed with the
// tunnel's and logged like one, and its bytes stay out of the core's totals.
TEST_F(TunnelTest, DNSDialerConnectionsAreListedButNotCounted) {
  Echo echo;
  LogLines logs;
  const std::string dst = "127.0.0.1:" + std::to_string(echo.Port());
  tunnel->UpdateRules({}, Rules({"DST-PORT," + std::to_string(echo.Port()) + ",DIRECT"}), nullptr,
                      {});
  // DIRECT names the outbound outright, while RULES sends the dial through the rule list, which
  // here also ends in DIRECT; only the log lines tell the two apart.
  for (const std::string name : {"DIRECT", "RULES"}) {
    auto d = NewDNSDialer(tunnel, nullptr, nullptr, name);
    auto c = d->DialContext(Background(), "tcp", dst);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Text();
    ASSERT_FALSE(
        (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("q"), 1)).err);
    EXPECT_EQ(Recv(*c, 1), "q");
    auto snap = manager.GetSnapshot();
    ASSERT_EQ(snap.Connections.size(), 1u) << name;
    Json j = snap.Connections[0]->ToJson();
    EXPECT_EQ(j["chains"], Json::array({"DIRECT"})) << name;
    EXPECT_EQ(j["metadata"]["type"], "Inner") << name;
    (*c)->Close();
    // Checked without waiting: the connection must have left the list by the time Close returns.
    EXPECT_TRUE(manager.GetSnapshot().Connections.empty()) << name;
  }
  // One byte went each way in both passes, so zero shows that these connections are kept out of
  // the totals, not that nothing was sent.
  EXPECT_EQ(manager.Total(), (std::pair<int64_t, int64_t>(0, 0)));
  int named = 0, ruled = 0;
  for (const auto& l : logs.Lines()) {
    // Only the start and end of a line are compared, since the source in between is not known
    // here. The two endings exclude each other, so a line counts for one dial at most.
    named += l.starts_with("[TCP] ") && l.ends_with(" --> " + dst + " using DIRECT");
    ruled += l.starts_with("[TCP] ") && l.ends_with(" --> " + dst + " match DstPort(" +
                                                    std::to_string(echo.Port()) + ") using DIRECT");
  }
  EXPECT_EQ(named, 1);
  EXPECT_EQ(ruled, 1);

  // An outbound without UDP opens nothing.
  proxies["NoUDP"] = adapter::NewProxy(std::make_shared<FailingAdapter>("NoUDP", Error::New("x")));
  tunnel->UpdateProxies(proxies, {});
  auto u = NewDNSDialer(tunnel, nullptr, nullptr, "NoUDP")->DialContext(Background(), "udp", dst);
  ASSERT_FALSE(u.ok());
  // The adapter's own dial error is "x", so this text shows the refusal came from the missing UDP
  // support and not from a failed dial.
  EXPECT_NE(u.error().Text().find("UDP is not supported"), std::string::npos) << u.error().Text();
  EXPECT_TRUE(manager.GetSnapshot().Connections.empty());
}

}  // namespace
}  // namespace torvane::tunnel::tunnel_test

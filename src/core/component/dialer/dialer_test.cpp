/*
 * Checks how a dial resolves, orders and races addresses, first with scripted fakes and then with
 * real sockets on the machine. In the scripted part a FakeResolver fixes the address list, and the
 * fixture's ScriptedDialer decides per address whether a connect succeeds, fails or hangs until
 * released. Where the call cannot return before such a release, it runs on a second thread: the
 * test waits until the dials have started, releases one and joins. The real-socket tests leave
 * both fakes out and read the outcome back through getsockopt or by exchanging data. The settings
 * they change belong to the process, so the fixture resets them after each test.
 */
#include "core/component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/common/net/socket.h"
#include "core/component/dialer/fakes_test.h"
#include "core/component/iface/iface.h"
#include "core/component/keepalive/keepalive.h"
#include "testing/bytes.h"
#include "testing/wait.h"

namespace torvane::dialer::dialer_test {
namespace {

using testing::FakeResolver;
using testing::ScriptedDialer;

// Restores the process-wide switches a test changes.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { resolver::SetDisableIPv6(false); }
  void TearDown() override {
    // These are fixed values, not the ones found before the test, so IPv6 ends up disabled. gtest
    // runs TearDown after a failed ASSERT too, so an aborted test leaks nothing listed here; a
    // test that changes another process-wide setting needs its reset added.
    resolver::SetDisableIPv6(true);
    SetTcpConcurrent(false);
    SetDefaultInterface("");
    SetDefaultRoutingMark(0);
    SetInterfaceFinder(nullptr);
    resolver::SetIP4PEnabled(false);
    keepalive::SetDisableKeepAlive(false);
    keepalive::SetKeepAliveIdle(Duration(0));
    keepalive::SetKeepAliveInterval(Duration(0));
    SetDualStackFallbackDelay(milliseconds(300));
  }

  // The two fakes go in front of the test's own options. Since a later option overrides an earlier
  // one, a test can still replace either of them through more.
  std::vector<Option> With(const std::shared_ptr<FakeResolver>& r, std::vector<Option> more = {}) {
    more.insert(more.begin(), {WithResolver(r), WithNetDialer(low)});
    return more;
  }

  // gtest builds a new fixture per test, so scripts and the dial log start empty. Within one test
  // they add up over several calls, which matters for Started() and Dialed().
  std::shared_ptr<ScriptedDialer> low = std::make_shared<ScriptedDialer>();
};

TEST_F(DialerTest, OptionsApplyInOrderAndWithOptionReplacesTheRecord) {
  option base;
  base.interfaceName = "eth9";
  base.routingMark = 7;
  option o =
      ApplyOptions({WithInterface("a"), WithRoutingMark(1), WithOption(base), WithPreferIPv6(),
                    WithOptions({WithOnlySingleStack(true), WithTFO(true), WithInterface("b")})});
  // WithOption(base) discards everything set so far: "a" and mark 1 give way to "eth9" and 7. The
  // nested list then runs at its own place in the order, so its "b" replaces "eth9", while mark 7
  // survives because nothing later sets it.
  EXPECT_EQ(o.interfaceName, "b");
  EXPECT_EQ(o.routingMark, 7);
  EXPECT_EQ(o.prefer, 6);
  EXPECT_EQ(o.network, 4);
  EXPECT_TRUE(o.tfo);
  EXPECT_FALSE(o.mpTcp);
  EXPECT_EQ(NewDialer({WithPreferIPv4()}).Opt.prefer, 4);
}

TEST_F(DialerTest, AddressAndResolutionErrors) {
  auto ctx = Background();
  auto r = FakeResolver::With({"192.0.2.1"});
  // No port: the splitter's own error.
  auto e = DialContext(ctx, "tcp", "example.com", With(r));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "address example.com: missing port in address");
  // A lookup error is wrapped and stays matchable.
  auto failing = std::make_shared<FakeResolver>();
  failing->answer = resolver::ErrIPNotFound;
  e = DialContext(ctx, "tcp", "example.com:80", With(failing));
  EXPECT_EQ(e.error().Text(), "dns resolve failed: couldn't find ip");
  EXPECT_TRUE(Is(e.error(), resolver::ErrIPNotFound));
  // An empty answer without error: no connection attempt at all.
  auto empty = std::make_shared<FakeResolver>();
  e = DialContext(ctx, "tcp", "example.com:80", With(empty));
  // An empty answer is checked on both routes, the two-family dial here and the single-family one
  // below.
  EXPECT_TRUE(Is(e.error(), ErrNoIPAddress));
  e = DialContext(ctx, "tcp6", "example.com:80", With(empty));
  EXPECT_TRUE(Is(e.error(), ErrNoIPAddress));
  // The count covers every call so far: neither the missing port, the failed lookup nor the empty
  // answers reached the low-level dialer.
  EXPECT_EQ(low->Started(), 0u);
  // An unknown network is refused after resolution, whose errors come first.
  e = DialContext(ctx, "sctp", "example.com:80", With(r));
  EXPECT_TRUE(Is(e.error(), ErrInvalidedNetworkStack));
  e = DialContext(ctx, "sctp", "example.com:80", With(failing));
  EXPECT_TRUE(Is(e.error(), resolver::ErrIPNotFound));
}

// A port that does not fit 16 bits was dialled as its low bits (65536 as 0); a name that the
// resolver would cut at a NUL byte never reaches it.
TEST_F(DialerTest, RefusesPortsOutOfRangeAndSplitNames) {
  auto ctx = Background();
  auto r = FakeResolver::With({"192.0.2.1"});
  // 65536 is one past the top, and the low 16 bits of 70000 would be 4464, a valid but wrong port.
  // Signs are refused even where the number would fit, as in "+80", and service names are not
  // translated.
  for (const char* address : {"example.com:0", "example.com:65536", "example.com:70000",
                              "example.com:-1", "example.com:+80", "example.com:http"}) {
    auto e = DialContext(ctx, "tcp", address, With(r));
    ASSERT_FALSE(e.ok()) << address;
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message open.
    EXPECT_EQ(e.error().Text().rfind("invalid port ", 0), 0u) << e.error().Text();
  }
  // The explicit length is needed to carry the NUL: 9 for "localhost", 1 for the NUL, 8 for
  // ".example" and 3 for ":80" make 21. Without it the view would stop after "localhost" and the
  // call would fail for its missing port instead.
  auto e = DialContext(ctx, "tcp", std::string_view("localhost\0.example:80", 21), With(r));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(e.error(), resolver::ErrIPNotFound)) << e.error().Text();
  EXPECT_TRUE(r->asked.empty());
  EXPECT_EQ(low->Started(), 0u);
}

TEST_F(DialerTest, SingleStackAsksForThatFamilyAndMappedLiteralsDialAsIPv4) {
  auto r = FakeResolver::With({"2001:db8::1", "2001:db8::2"});
  low->Set("[2001:db8::1]:443", false);
  low->Set("[2001:db8::2]:443", true);
  auto c =
      DialContext(Background(), "tcp", "example.com:443", With(r, {WithOnlySingleStack(false)}));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The network given was plain "tcp"; the option alone narrows both the lookup to "ip6" and the
  // dial to "tcp6".
  EXPECT_EQ(r->asked, std::vector<std::string>{"ip6"});
  EXPECT_EQ(low->LastNetwork(), "tcp6");
  EXPECT_EQ(low->Dialed(), (std::vector<std::string>{"[2001:db8::1]:443", "[2001:db8::2]:443"}));

  // The resolver front answers literals; the mapped form is dialed as plain IPv4.
  low->Set("192.0.2.7:80", true);
  c = DialContext(Background(), "tcp", "[::ffff:192.0.2.7]:80", {WithNetDialer(low)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(low->Dialed().back(), "192.0.2.7:80");
}

TEST_F(DialerTest, SerialDialingTriesInOrderAndJoinsEveryError) {
  auto r = FakeResolver::With({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  // "tcp4" keeps the race between families out of this test, so only the order within one address
  // list counts.
  for (const char* a : {"192.0.2.1:80", "192.0.2.2:80", "192.0.2.3:80"}) low->Set(a, false);
  auto c = DialContext(Background(), "tcp4", "example.com:80", With(r));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "refused 192.0.2.1:80\nrefused 192.0.2.2:80\nrefused 192.0.2.3:80");
  EXPECT_EQ(c.error().Joined().size(), 3u);

  // Set replaces just this address's script. The first address still refuses, so the second call
  // must move on from one failure before it connects.
  low->Set("192.0.2.2:80", true);
  c = DialContext(Background(), "tcp4", "example.com:80", With(r));
  ASSERT_TRUE(c.ok());
  // The cast holds only because the dial returns the ScriptedDialer's own object. If dialing ever
  // wraps the connections of a custom dialer, this and the similar casts below become undefined
  // behaviour.
  EXPECT_EQ(static_cast<testing::FakeConn&>(**c).Address(), "192.0.2.2:80");
  // The third address is never tried once the second has connected.
  EXPECT_EQ(low->Dialed().back(), "192.0.2.2:80");
}

TEST_F(DialerTest, ParallelDialingStartsEveryAddressAndClosesLateWinners) {
  SetTcpConcurrent(true);
  auto r = FakeResolver::With({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  // One address refuses at once while the other two hang, so the test also shows that an early
  // failure does not end the race.
  low->Set("192.0.2.1:80", true, /*held=*/true);
  low->Set("192.0.2.2:80", false);
  low->Set("192.0.2.3:80", true, /*held=*/true);
  // Result needs an initial value; this one is overwritten by the thread and may be read only
  // after the join.
  Result<net::ConnPtr> got = Error::New("not run");
  std::thread caller([&] { got = DialContext(Background(), "tcp4", "example.com:80", With(r)); });
  ASSERT_TRUE(low->WaitStarted(3));  // all at once, while two of them hang
  low->Release("192.0.2.3:80");
  caller.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(static_cast<testing::FakeConn&>(**got).Address(), "192.0.2.3:80");
  low->Release("192.0.2.1:80");
  ASSERT_TRUE(low->WaitStarted(3));
  // The loser that connects after the caller has returned is closed by its task.
  ASSERT_TRUE(
      torvane::testing::Eventually([&] { return low->ConnFor("192.0.2.1:80") != nullptr; }));
  // The close happens on another thread, possibly after the caller has its result, so this waits
  // for it instead of looking once.
  EXPECT_TRUE(low->ConnFor("192.0.2.1:80")->WaitClosed());
  EXPECT_FALSE(low->ConnFor("192.0.2.3:80")->IsClosed());

  // Every address failing: the errors in arrival order, joined.
  low->Set("192.0.2.1:80", false);
  low->Set("192.0.2.3:80", false);
  auto all = DialContext(Background(), "tcp4", "example.com:80", With(r));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Joined().size(), 3u);
}

TEST_F(DialerTest, DualStackPreferredFamilyWinsBeforeTheFirstTick) {
  // IPv6 is listed first and also connects first, so nothing but the preference can make IPv4 win.
  auto r = FakeResolver::With({"2001:db8::1", "192.0.2.1"});
  low->Set("[2001:db8::1]:80", true);                   // the other family connects at once
  low->Set("192.0.2.1:80", true, /*held=*/true);        // the preferred family a little later
  SetDualStackFallbackDelay(std::chrono::seconds(60));  // the tick never comes first
  Result<net::ConnPtr> got = Error::New("not run");
  std::thread caller([&] {
    got = DialContext(Background(), "tcp", "example.com:80", With(r, {WithPreferIPv4()}));
  });
  ASSERT_TRUE(low->WaitStarted(2));
  // Waiting for the IPv6 connection to exist before releasing IPv4 puts the two successes in the
  // intended order. The fake records a connection just before returning it, so the dialing code
  // may see it a moment later; the expected winner is the same either way.
  ASSERT_TRUE(
      torvane::testing::Eventually([&] { return low->ConnFor("[2001:db8::1]:80") != nullptr; }));
  low->Release("192.0.2.1:80");
  caller.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(static_cast<testing::FakeConn&>(**got).Address(), "192.0.2.1:80");
  EXPECT_TRUE(low->ConnFor("[2001:db8::1]:80")->WaitClosed());
}

TEST_F(DialerTest, DualStackTakesTheOtherFamilyAtTheTick) {
  auto r = FakeResolver::With({"192.0.2.1", "2001:db8::1"});
  low->Set("[2001:db8::1]:80", true);
  low->Set("192.0.2.1:80", true, /*held=*/true);  // preferred, but hangs
  SetDualStackFallbackDelay(milliseconds(100));
  TimePoint start = Now();
  auto got = DialContext(Background(), "tcp", "example.com:80", With(r, {WithPreferIPv4()}));
  Duration took = Now() - start;
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(static_cast<testing::FakeConn&>(**got).Address(), "[2001:db8::1]:80");
  // The bound lies 5 ms under the configured 100 ms to leave room for timer and clock rounding.
  EXPECT_GE(took, milliseconds(95));  // not before the first tick
  // The preferred family now connects after the call has returned, and its connection must be
  // closed like that of any other loser.
  low->Release("192.0.2.1:80");
  ASSERT_TRUE(
      torvane::testing::Eventually([&] { return low->ConnFor("192.0.2.1:80") != nullptr; }));
  EXPECT_TRUE(low->ConnFor("192.0.2.1:80")->WaitClosed());
}

TEST_F(DialerTest, DualStackWithoutPreferenceTakesTheFirstSuccess) {
  auto r = FakeResolver::With({"192.0.2.1", "2001:db8::1"});
  low->Set("[2001:db8::1]:80", true);
  low->Set("192.0.2.1:80", true, /*held=*/true);
  SetDualStackFallbackDelay(std::chrono::seconds(60));
  TimePoint start = Now();
  auto got = DialContext(Background(), "tcp", "example.com:80", With(r));
  ASSERT_TRUE(got.ok());
  // 30 s is far above what a scripted dial takes, even on a loaded machine, and well below the 60
  // s tick, so only a wait for the tick can exceed it.
  EXPECT_LT(Now() - start, std::chrono::seconds(30));  // not held until the tick
  EXPECT_EQ(static_cast<testing::FakeConn&>(**got).Address(), "[2001:db8::1]:80");
  // The held dial waits without a time limit, so it has to be released for its task to end.
  low->Release("192.0.2.1:80");
}

TEST_F(DialerTest, DualStackFailureListsThePrimaryFamilyFirst) {
  auto r = FakeResolver::With({"192.0.2.1", "2001:db8::1"});
  low->Set("192.0.2.1:80", false, /*held=*/true);  // the primary fails last
  low->Set("[2001:db8::1]:80", false);
  Result<net::ConnPtr> got = Error::New("not run");
  std::thread caller([&] {
    got = DialContext(Background(), "tcp", "example.com:80", With(r, {WithPreferIPv4()}));
  });
  ASSERT_TRUE(low->WaitStarted(2));
  // This gives the IPv6 refusal time to arrive first. If it comes later the expected text is the
  // same, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(milliseconds(20));
  low->Release("192.0.2.1:80");
  caller.join();
  ASSERT_FALSE(got.ok());
  // Each family's error gets its own "connect failed: " prefix, and the order follows the
  // preference, not the arrival.
  EXPECT_EQ(got.error().Text(),
            "connect failed: refused 192.0.2.1:80\nconnect failed: refused [2001:db8::1]:80");
}

TEST_F(DialerTest, OneFamilyOnlyIsDialedWithoutDelay) {
  auto r = FakeResolver::With({"192.0.2.1"});
  low->Set("192.0.2.1:80", true);
  SetDualStackFallbackDelay(std::chrono::seconds(60));
  TimePoint start = Now();
  // IPv6 is preferred but the answer holds only IPv4, so there is no preferred attempt to wait
  // for.
  auto got = DialContext(Background(), "tcp", "example.com:80", With(r, {WithPreferIPv6()}));
  ASSERT_TRUE(got.ok());
  EXPECT_LT(Now() - start, std::chrono::seconds(30));  // no wait for the tick
}

TEST_F(DialerTest, CustomNetDialerGetsTheConvertedAddressAndNoSocketSettings) {
  resolver::SetIP4PEnabled(true);
  // 2001:0:...: port 0x1f90 (8080) in bytes 10-11, 192.0.2.9 in the last four.
  auto r = FakeResolver::With({"2001:0:0:0:0:1f90:c000:209"});
  low->Set("192.0.2.9:8080", true);
  auto got =
      DialContext(Background(), "tcp", "example.com:443",
                  With(r, {WithInterface("no-such-interface"), WithRoutingMark(5), WithTFO(true)}));
  // With the system dialer the unknown interface name would be an error, so success shows that the
  // socket settings were skipped.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // This is the check that counts: an unscripted address connects too, so success alone would not
  // show the conversion. Port 443 from the request has given way to the embedded 8080.
  EXPECT_EQ(low->Dialed().back(), "192.0.2.9:8080");
}

// ---- real sockets on this machine ----

int IntOption(const net::ConnPtr& c, int level, int name) {
  // The result of getsockopt is not looked at. A failed call leaves -1, which equals none of the
  // values the tests expect.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(c->SystemFd(), level, name, &v, &len);
  return v;
}

// Port 0 lets the system pick a free port, and addr holds the real one. Most tests never accept:
// the kernel completes the handshake from the listen backlog, so a dial succeeds anyway.
struct Server {
  net::ListenerPtr l;
  std::string addr;
  explicit Server(std::string_view host = "127.0.0.1:0") {
    auto r = net::Listen("tcp", host);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    l = *r;
    addr = l->Address().String();
  }
  ~Server() { l->Close(); }
};

TEST_F(DialerTest, DialsLocalServerWithMarkAndKeepAlive) {
  Server s;
  keepalive::SetKeepAliveIdle(seconds(30));
  keepalive::SetKeepAliveInterval(seconds(7));
  // On Linux setting SO_MARK takes a privilege such as CAP_NET_ADMIN, so the mark checks need a
  // process that has it.
  auto c = DialContext(Background(), "tcp", s.addr, {WithRoutingMark(0x2a), WithInterface("lo")});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(IntOption(*c, SOL_SOCKET, SO_MARK), 0x2a);
  EXPECT_EQ(IntOption(*c, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(*c, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(*c, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(IntOption(*c, IPPROTO_TCP, TCP_KEEPCNT), 9);
  // A loopback destination is never bound to an interface.
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  ::getsockopt((*c)->SystemFd(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
  EXPECT_STREQ(dev, "");
  (*c)->Close();

  keepalive::SetDisableKeepAlive(true);
  SetDefaultRoutingMark(0x10);
  // No options this time, so the mark must come from the running core's default.
  c = DialContext(Background(), "tcp", s.addr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(IntOption(*c, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(*c, SOL_SOCKET, SO_MARK), 0x10);
}

// An up interface with a global unicast IPv4 address, to bind to.
std::optional<std::pair<std::string, net::IP>> GlobalInterface() {
  // Tries a few common names in order and takes the first that fits. A machine that names its
  // interfaces otherwise yields nullopt, and callers must handle that.
  for (const char* name : {"eth0", "ens3", "enp0s3", "wlan0"}) {
    auto itf = iface::ResolveInterface(name);
    if (!itf || !itf->Up()) continue;
    auto p = itf->PickIPv4Addr(net::IP());
    if (p && p->Addr().IsGlobalUnicast()) return std::make_pair(itf->Name, p->Addr());
  }
  return std::nullopt;
}

TEST_F(DialerTest, BindsToTheNamedInterface) {
  auto itf = GlobalInterface();
  if (!itf) GTEST_SKIP() << "no interface with a global IPv4 address";
  // The server listens on the interface's own address because a loopback target would drop the
  // binding under test.
  Server s(itf->second.String() + ":0");
  auto c = DialContext(Background(), "tcp", s.addr, {WithInterface(itf->first)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  ASSERT_EQ(::getsockopt((*c)->SystemFd(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  EXPECT_EQ(std::string(dev), itf->first);

  // The fallback binding gives the socket the interface's address instead.
  c = DialContext(Background(), "tcp", s.addr, {WithInterface(itf->first), WithFallbackBind(true)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().AddrPort().Addr(), itf->second);
}

TEST_F(DialerTest, UnknownInterfaceFailsBeforeAnyConnect) {
  Server s;
  auto itf = GlobalInterface();
  // The temporary Server closes at the end of this statement, so nobody listens on target. That
  // does not matter, as the interface lookup has to fail first; what matters is a target outside
  // loopback, where the interface name is kept.
  std::string target = itf ? Server(itf->second.String() + ":0").addr : "192.0.2.1:9";
  auto c = DialContext(Background(), "tcp", target, {WithInterface("no-such-if0")});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), iface::ErrIfaceNotFound));
}

TEST_F(DialerTest, PacketSockets) {
  // Toward a loopback peer the interface is dropped, whichever source named it.
  SetDefaultInterface("no-such-if0");
  auto pc = ListenPacket(Background(), "udp", "", *net::AddrPort::Parse("127.0.0.1:53"),
                         {WithAddrReuse(true)});
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt((*pc)->SystemFd(), SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_EQ(v, 1);
  (*pc)->Close();
  // Same default interface, but the peer is not loopback, so the unknown name is now looked up and
  // fails.
  auto bad = ListenPacket(Background(), "udp", "", *net::AddrPort::Parse("192.0.2.1:53"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), iface::ErrIfaceNotFound));
  SetDefaultInterface("");

  // A datagram round trip through a socket bound to a routing mark.
  auto peer = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.ok());
  auto mine = ListenPacket(Background(), "udp4", "127.0.0.1:0", (*peer)->LocalAddr().AddrPort(),
                           {WithRoutingMark(3)});
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  const std::string msg = "ping";
  auto w = (*mine)->WriteTo(torvane::testing::Bytes(msg), (*peer)->LocalAddr());
  ASSERT_FALSE(w.err) << w.err.Text();
  uint8_t buf[16];
  net::Addr from;
  auto rd = (*peer)->ReadFrom(buf, from);
  ASSERT_FALSE(rd.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.n), "ping");
  EXPECT_EQ(from, (*mine)->LocalAddr());
}

TEST_F(DialerTest, FastOpenConnectionDialsWithItsFirstWrite) {
  Server s;
  auto c = DialContext(Background(), "tcp", s.addr, {WithTFO(true)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The skip comes after the dial check on purpose: asking for Fast Open where it is unavailable
  // must still give a connection.
  if (!TFOAvailable()) GTEST_SKIP() << "TCP Fast Open is off for clients here";
  // The dial has returned without a handshake; the first write starts it and carries "hello"
  // along.
  EXPECT_EQ((*c)->NeedHandshake(), std::optional<bool>(true));
  const std::string hello = "hello";
  auto w = (*c)->Write(torvane::testing::Bytes(hello));
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ((*c)->NeedHandshake(), std::optional<bool>(false));
  // Accept has to follow the write, since before it the server has no connection to hand out and
  // would block.
  auto peer = s.l->Accept();
  ASSERT_TRUE(peer.ok());
  uint8_t buf[8];
  auto r = (*peer)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  (*peer)->Write({reinterpret_cast<const uint8_t*>("ok"), 2});
  r = (*c)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ok");
  (*c)->Close();
  EXPECT_TRUE(Is((*c)->Write({buf, 1}).err, errors::ClosedPipe));
}

TEST_F(DialerTest, MultipathTCPWhereTheKernelHasIt) {
  Server s;
  auto c = DialContext(Background(), "tcp", s.addr, {WithMPTCP(true)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  int proto = IntOption(*c, SOL_SOCKET, SO_PROTOCOL);
  // SO_PROTOCOL tells which protocol the socket was created with. Where the kernel lacks multipath
  // TCP the dial must still succeed, as plain TCP.
  EXPECT_EQ(proto, MPTCPAvailable() ? 262 : IPPROTO_TCP);
}

TEST_F(DialerTest, DialHonoursTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is already cancelled, so the error must be Canceled and not the refusal that a
  // closed port would give.
  auto c = DialContext(ctx, "tcp", "127.0.0.1:9");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), errors::Canceled)) << c.error().Text();
}

}  // namespace
}  // namespace torvane::dialer::dialer_test

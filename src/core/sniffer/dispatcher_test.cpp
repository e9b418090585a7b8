/*
 * Runs the dispatcher on real socket pairs and checks what it leaves in the metadata, the log and
 * the failure counts. Client plays the sending side, Dest describes the connection, and TlsConfig
 * with Make gives a working dispatcher, from which a test changes the settings it is about.
 * Failure counts live in the dispatcher, so the tests that add them up keep one dispatcher over
 * many clients. Log lines are looked up through a LogLines object that is set up before the call
 * that writes them. The UDP test needs no socket and works with stub packets and senders.
 */
#include "core/sniffer/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/common/net/socket.h"
#include "core/constant/sniffer/type.h"
#include "core/log/lines_test.h"
#include "core/log/log.h"
#include "core/sniffer/hello_test_util.h"
#include "core/sniffer/quic.h"

namespace torvane::sniffer::dispatcher_test {
namespace {

using constant::Metadata;
using constant::sniffer::Type;

class Names final : public constant::DomainMatcher {
 public:
  explicit Names(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool MatchDomain(std::string_view d) const override { return names_.count(d) > 0; }

 private:
  // std::less<> lets count take the string_view as it is; with the default order MatchDomain would
  // not compile.
  std::set<std::string, std::less<>> names_;
};

class Addresses final : public constant::IpMatcher {
 public:
  explicit Addresses(std::string ip) : ip_(*net::IP::Parse(ip)) {}
  // The argument is unmapped but ip_ is not, so the address given to the constructor must be in
  // plain form. An invalid address, such as a cleared DstIP, matches nothing.
  bool MatchIp(const net::IP& ip) const override { return ip.IsValid() && ip.Unmap() == ip_; }

 private:
  net::IP ip_;
};

using log::testing::LogLines;

// A client connection whose first bytes are `sent` (nothing when empty), seen from the core's
// side through a peek buffer; the client stays open until the pair is dropped.
struct Client {
  // fds[0] becomes the core's side behind the peek buffer, and fds[1] stays with the test as the
  // client. Since the client end stays open, missing bytes look like silence and not like a closed
  // connection.
  explicit Client(std::span<const uint8_t> sent) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    // Written before anyone reads, so sent has to fit into the socket's own buffer or the
    // constructor would block.
    if (!sent.empty()) EXPECT_EQ(write(peer, sent.data(), sent.size()), ssize_t(sent.size()));
    conn = net::NewBufferedConn(*net::ConnFromFd(fds[0]));
  }
  ~Client() {
    conn->Close();
    close(peer);
  }
  int peer;
  net::BufferedConnPtr conn;
};

Metadata Dest(std::string dst, uint16_t port, std::string host = "") {
  Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.SrcIP = *net::IP::Parse("127.0.0.1");
  m.SrcPort = 40000;
  m.DstIP = *net::IP::Parse(dst);
  m.DstPort = port;
  m.Host = std::move(host);
  return m;
}

// With ParsePureIp on, a Dest without a host is sniffed. The port lists are left empty, and the
// tests then expect 443 and 80 to be covered but not 8443.
Config TlsConfig(bool overrideDest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::TLS] = {overrideDest, {}};
  c.Sniffers[Type::HTTP] = {overrideDest, {}};
  return c;
}

DispatcherPtr Make(const Config& c) {
  auto r = NewDispatcher(c);
  EXPECT_FALSE(r.err);
  return r.dispatcher;
}

const hellos::Bytes kHello = hellos::HelloRecord({.name = "sniff.test"});

TEST(Dispatcher, ReplacesTheDestinationWithTheSniffedName) {
  LogLines logs;
  auto d = Make(TlsConfig());
  Client c(kHello);
  Metadata m = Dest("203.0.113.5", 443);
  // This mode is not what starts the sniffing, since the empty host does that; it is set so that
  // the reset to DNSNormal can be seen.
  m.DNSMode = constant::DNSMode::DNSMapping;
  EXPECT_TRUE(d->TCPSniff(*c.conn, m));
  EXPECT_EQ(m.Host, "sniff.test");
  EXPECT_EQ(m.SniffHost, "sniff.test");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DNSMode, constant::DNSMode::DNSNormal);
  EXPECT_TRUE(
      logs.Has("[Sniffer] Sniff tcp [127.0.0.1:40000]-->[203.0.113.5:443] success, "
               "replace domain []-->[sniff.test]"));
  // The peeked bytes are still there for the relay.
  EXPECT_EQ(c.conn->Buffered(), kHello.size());

  // Without override only the sniffed host is set.
  auto keep = Make(TlsConfig(false));
  Client c2(kHello);
  Metadata m2 = Dest("203.0.113.5", 443);
  EXPECT_TRUE(keep->TCPSniff(*c2.conn, m2));
  EXPECT_EQ(m2.SniffHost, "sniff.test");
  EXPECT_TRUE(m2.Host.empty());
  EXPECT_EQ(m2.DstIP.String(), "203.0.113.5");

  // HTTP on port 80.
  const std::string get = "GET / HTTP/1.1\r\nHost: Web.Test\r\n\r\n";
  // The sniffer trims the value and lowers its case, so "Web.Test" is expected as "web.test".
  Client c3({reinterpret_cast<const uint8_t*>(get.data()), get.size()});
  Metadata m3 = Dest("203.0.113.6", 80);
  EXPECT_TRUE(d->TCPSniff(*c3.conn, m3));
  EXPECT_EQ(m3.Host, "web.test");
}

TEST(Dispatcher, WhichConnectionsAreSniffed) {
  Config base = TlsConfig();
  // Both switches are off in base, so each variant below turns on just the reason it tests.
  base.ParsePureIp = false;
  base.ForceDnsMapping = false;
  Config pure = base;
  pure.ParsePureIp = true;
  Config mapping = base;
  mapping.ForceDnsMapping = true;
  Config forced = base;
  forced.ForceDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"old.test"})};
  Config forcedButSkipped = forced;
  forcedButSkipped.SkipDstAddress = {std::make_shared<Addresses>("203.0.113.5")};
  Config skippedSource = pure;
  skippedSource.SkipSrcAddress = {std::make_shared<Addresses>("127.0.0.1")};

  struct Case {
    const char* what;
    // Held by reference, so the configurations above must outlive the table.
    const Config& config;
    std::string host;
    bool mapped;
    uint16_t port;
    bool sniffed;
  };
  const std::vector<Case> cases = {
      {"bare address, parse-pure-ip off", base, "", false, 443, false},
      {"bare address, parse-pure-ip on", pure, "", false, 443, true},
      {"bare address on a port no sniffer covers", pure, "", false, 8443, false},
      {"host name, not forced", pure, "other.test", false, 443, false},
      {"mapped host, force-dns-mapping on", mapping, "other.test", true, 443, true},
      {"mapped host, force-dns-mapping off", base, "other.test", true, 443, false},
      {"forced host", forced, "old.test", false, 443, true},
      {"forced host to a skipped destination", forcedButSkipped, "old.test", false, 443, false},
      {"skipped source", skippedSource, "", false, 443, false},
  };
  for (const Case& c : cases) {
    auto d = Make(c.config);
    // Each case sends a complete hello with a good name, so a false result comes from the settings
    // or the port and not from the bytes. The new dispatcher keeps failure counts from passing
    // between cases.
    Client client(kHello);
    Metadata m = Dest("203.0.113.5", c.port, c.host);
    if (c.mapped) m.DNSMode = constant::DNSMode::DNSMapping;
    EXPECT_EQ(d->TCPSniff(*client.conn, m), c.sniffed) << c.what;
    EXPECT_EQ(m.SniffHost, c.sniffed ? "sniff.test" : "") << c.what;
  }
}

TEST(Dispatcher, RefusedNamesAreNotApplied) {
  Config c = TlsConfig();
  c.SkipDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"skip.test"})};
  auto d = Make(c);
  // The first name is well formed but on the skip list; the other two break the syntax, with a
  // space and with a leading hyphen.
  for (const std::string name : {"skip.test", "bad name.test", "-a.test"}) {
    LogLines logs;
    Client client(hellos::HelloRecord({.name = name}));
    Metadata m = Dest("203.0.113.7", 443);
    EXPECT_FALSE(d->TCPSniff(*client.conn, m)) << name;
    EXPECT_TRUE(m.SniffHost.empty());
    EXPECT_TRUE(logs.Has("[Sniffer] Skip sni[" + name + "]")) << name;
  }
  // An address literal is no name: the attempt counts as a failure.
  Client client(hellos::HelloRecord({.name = "192.0.2.1"}));
  Metadata m = Dest("203.0.113.8", 443);
  EXPECT_FALSE(d->TCPSniff(*client.conn, m));
  EXPECT_EQ(d->Failures("203.0.113.8:443"), 1);
}

TEST(Dispatcher, SkipsADestinationAfterSixFailures) {
  auto d = Make(TlsConfig());
  const std::string junk = "\x16\x03\x01\x00\x05hello";
  const auto junkBytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  // Each round is a new connection to the same destination, so i is also the count expected after
  // it.
  for (int i = 1; i <= 6; ++i) {
    Client client(junkBytes);
    Metadata m = Dest("203.0.113.5", 443);
    EXPECT_FALSE(d->TCPSniff(*client.conn, m));
    EXPECT_EQ(d->Failures("203.0.113.5:443"), i);
  }
  {
    LogLines logs;
    // This client sends a good hello, so only the failure list can make the attempt fail.
    Client client(kHello);
    Metadata m = Dest("203.0.113.5", 443);
    EXPECT_FALSE(d->TCPSniff(*client.conn, m));
    EXPECT_TRUE(logs.Has("[Sniffer] Skip sniffing[203.0.113.5:443] due to multiple failures"));
    EXPECT_EQ(client.conn->Buffered(), 0u);  // nothing was read
  }
  // A forced host is sniffed all the same, and its success clears the entry.
  Config c = TlsConfig();
  c.ForceDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"f.test"})};
  auto f = Make(c);
  for (int i = 0; i < 6; ++i) {
    Client client(junkBytes);
    // The host is left empty because a forced one would not raise the count.
    Metadata m = Dest("203.0.113.9", 443);
    EXPECT_FALSE(f->TCPSniff(*client.conn, m));
  }
  Client forcedClient(kHello);
  Metadata fm = Dest("203.0.113.9", 443, "f.test");
  EXPECT_TRUE(f->TCPSniff(*forcedClient.conn, fm));
  EXPECT_EQ(f->Failures("203.0.113.9:443"), 0);
}

TEST(Dispatcher, AClientThatSendsNothingIsGivenUpAfterASecond) {
  LogLines logs;
  auto d = Make(TlsConfig());
  // Nothing is written and the client end stays open, so the first peek runs into its deadline.
  Client client({});
  Metadata m = Dest("127.0.0.1", 443);
  const TimePoint start = Now();
  EXPECT_FALSE(d->TCPSniff(*client.conn, m));
  const auto waited = Now() - start;
  // The lower bound sits a little under kPeekWait to allow for timer slack, and the upper one
  // leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(
      logs.Has("[Sniffer] [127.0.0.1] [tls] may not have any sent data, Consider adding skip"));
  EXPECT_EQ(d->Failures("127.0.0.1:443"), 1);  // counted once
  uint8_t b;
  // The client end is still open, so the error can only come from the core's side having been
  // closed.
  EXPECT_TRUE(client.conn->Read({&b, 1}).err);  // closed
}

TEST(Dispatcher, WaitsForTheRestOfARecord) {
  auto d = Make(TlsConfig());
  // Ten bytes hold the 5-byte record header, the 4-byte handshake header and one byte of the body,
  // so the name is still to come.
  Client client(std::span<const uint8_t>(kHello).first(10));
  std::thread rest([&] {
    // The pause is far shorter than kPeekWait, so the rest arrives while a peek can still be
    // waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(client.peer, kHello.data() + 10, kHello.size() - 10),
              ssize_t(kHello.size() - 10));
  });
  Metadata m = Dest("203.0.113.5", 443);
  const bool ok = d->TCPSniff(*client.conn, m);
  // The thread uses client and kHello, and a std::thread destroyed while joinable ends the
  // program, so it is joined before the checks.
  rest.join();
  // The first peek may have seen only the first part; either way the name is found.
  EXPECT_TRUE(ok);
  EXPECT_EQ(m.Host, "sniff.test");
}

TEST(Dispatcher, UnknownKindGivesAnEmptyDisabledDispatcher) {
  LogLines logs;
  Config c = TlsConfig();
  // TLS and HTTP stay in the configuration, which shows that one unknown kind costs the good ones
  // too.
  c.Sniffers[9] = {true, {}};
  auto r = NewDispatcher(c);
  ASSERT_TRUE(r.dispatcher);
  EXPECT_EQ(r.err.Text(), "unsupported sniffer");
  EXPECT_FALSE(r.dispatcher->Enable());
  EXPECT_TRUE(logs.Has("Sniffer name[Unknown] is error"));
  Client client(kHello);
  Metadata m = Dest("203.0.113.5", 443);
  // ParsePureIp from the configuration did not reach this dispatcher, so ShouldOverride already
  // turns the bare address away.
  EXPECT_FALSE(r.dispatcher->TCPSniff(*client.conn, m));
}

TEST(Dispatcher, TheFailureListKeepsTheLatest128Destinations) {
  auto d = Make(TlsConfig());
  const std::string junk = "\x16\x03\x01\x00\x05hello";
  const auto junkBytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  // The loop makes 129 destinations, one more than kFailureListSize, so exactly the first has to
  // go.
  for (int i = 0; i <= 128; ++i) {
    Client client(junkBytes);
    Metadata m = Dest("198.51.0.0", 443);
    m.DstIP = net::IP::V4(198, 51, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250));
    EXPECT_FALSE(d->TCPSniff(*client.conn, m));
  }
  EXPECT_EQ(d->Failures("198.51.0.0:443"), 0) << "the least recently failed one was pushed out";
  EXPECT_EQ(d->Failures("198.51.0.1:443"), 1);
  EXPECT_EQ(d->Failures("198.51.0.128:443"), 1);
}

// Only fills the place of a packet in the adapter: it carries no data, so no name could be read
// from it.
class Datagram final : public constant::UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::Addr LocalAddr() const override { return {}; }
  net::IoResult WriteBack(std::span<const uint8_t>, const net::Addr&) override { return {}; }
};

// Does nothing; the test only compares pointers to see whether this very sender comes back.
class PlainSender final : public constant::PacketSender {
 public:
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override {}
  Error DoSniff(Metadata&) override { return Error(); }
  void Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {}
  net::IP RestoreReadFrom(const net::IP& ip) override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Dispatcher, UdpSessionsOnAQuicPortGetTheSniffingSender) {
  Config c = TlsConfig();
  c.Sniffers[Type::QUIC] = {true, {}};
  auto d = Make(c);
  auto session = [&](uint16_t port, std::string host) {
    auto m = std::make_shared<Metadata>(Dest("203.0.113.5", port, std::move(host)));
    // Dest marks its metadata as TCP, so the network is set again for a UDP session.
    m->NetWork = constant::NetWork::UDP;
    return constant::NewPacketAdapter(std::make_shared<Datagram>(), m);
  };
  // A const pointer is copied into each call, so plain still holds the sender for the comparisons
  // after UDPSniff has moved its own copy.
  const constant::PacketSenderPtr plain = std::make_shared<PlainSender>();
  EXPECT_EQ(d->UDPSniff(session(53, ""), plain), plain) << "no sniffer on the port";
  EXPECT_EQ(d->UDPSniff(session(443, "named.test"), plain), plain) << "a host, not forced";
  // TLS covers 443 as well but only for TCP, so Covers passes over it and the QUIC sniffer wraps
  // the sender.
  auto wrapped = d->UDPSniff(session(443, ""), plain);
  ASSERT_NE(wrapped, plain);
  EXPECT_NE(std::dynamic_pointer_cast<QuicPacketSender>(wrapped), nullptr);
}

TEST(Dispatcher, DomainNameSyntax) {
  // The longest label allowed; one more "a" in the table makes 64 and must be refused. The table's
  // run of 253 letters fails on the same limit, not on the total length.
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"example.com", true},
      {"a_b.test", true},
      {"x-y.test.", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a b.test", false},
      {label63 + ".test", true},
      {label63 + "a.test", false},
      {"a.test\x01", false},
      {std::string(253, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDomainName(c.name), c.ok) << c.name;
  // Grows as 1, 3, 5 and so on, and so lands exactly on 253, with 127 labels of one letter.
  std::string long253;
  while (long253.size() < 253) long253 += long253.empty() ? "a" : ".a";
  EXPECT_TRUE(IsDomainName(long253));
  EXPECT_TRUE(IsDomainName(long253 + "."));
  // The last label is then "aa", which is fine in itself, so it is the 254 bytes without a final
  // dot that refuse the name.
  EXPECT_FALSE(IsDomainName(long253 + "a"));
}

}  // namespace
}  // namespace torvane::sniffer::dispatcher_test

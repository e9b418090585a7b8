/*
 * Checks the connection wrappers, the closing of outdated adapters and the reject adapters. A
 * small adapter hands out pipe ends and loopback UDP sockets through the real factories, so
 * chains, destinations and local addresses can be read without a proxy server. The auto-close test
 * uses its close counter together with the log stream. The reject tests look at what callers see:
 * end of stream at once, or only after a delay or a close.
 */
#include "core/adapter/outbound/conn.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/auto_close.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/common/buf/buffer.h"
#include "core/common/net/deadline/pipe.h"
#include "core/log/log.h"

namespace torvane::adapter::outbound::conn_test {
namespace {

// An adapter whose connections are pipe ends, and which counts its closes.
class PipeAdapter final : public Base {
 public:
  explicit PipeAdapter(BaseOption o) : Base(std::move(o)) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr&, const constant::MetadataPtr&) override {
    // One end is wrapped and returned; the other is stored in peers so that it stays open while
    // the test uses the first.
    auto [a, b] = net::deadline::Pipe();
    peers.push_back(b);
    return NewConn(a, *this);
  }
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr&,
                                                      const constant::MetadataPtr&) override {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    if (!pc.ok()) return pc.error();
    // Passing a shared pointer selects the overload that takes UDP resolution from the adapter and
    // keeps it alive.
    return NewPacketConn(*pc, Self());
  }
  // Fails on purpose, so that a test can see whether the error reaches the caller.
  Error Close() override {
    ++closes;
    return Error::New("closed with a complaint");
  }
  std::vector<net::ConnPtr> peers;
  int closes = 0;
};

BaseOption Named(std::string name, std::string provider = "", std::string addr = "") {
  BaseOption o;
  o.Name = std::move(name);
  o.ProviderName = std::move(provider);
  o.Addr = std::move(addr);
  o.Type = constant::AdapterType::Socks5;
  return o;
}

TEST(OutboundConn, ChainsGrowFromTheNodeOutward) {
  auto node = std::make_shared<PipeAdapter>(Named("node", "sub"));
  // Plain adapters are enough for the groups, since appending to a chain reads only the name and
  // the provider name.
  Base inner(Named("inner group")), outer(Named("outer group"));
  auto c = node->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(c.ok());
  (*c)->AppendToChains(inner);
  (*c)->AppendToChains(outer);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"node", "inner group", "outer group"}));
  // The groups have no provider, yet each adds an empty entry, so both chains have three.
  EXPECT_EQ((*c)->ProviderChains(), (constant::Chain{"sub", "", ""}));
}

TEST(OutboundConn, RemoteDestination) {
  testing::Server echo(testing::ServeEcho);
  auto raw = net::Dial(Background(), "tcp", echo.Address());
  ASSERT_TRUE(raw.ok());
  Base server(Named("n", "", "proxy.example:8080"));
  // The socket is connected to the loopback echo server, and that address wins over the adapter's
  // proxy.example.
  EXPECT_EQ(NewConn(*raw, server)->RemoteDestination(), "127.0.0.1");
  (*raw)->Close();

  auto [a, b] = net::deadline::Pipe();
  // A pipe has no usable remote address, so the host part of the adapter's address is given; with
  // an adapter that has no address, the result is empty.
  EXPECT_EQ(NewConn(a, server)->RemoteDestination(), "proxy.example");
  EXPECT_EQ(NewConn(a, Base(Named("direct")))->RemoteDestination(), "");
}

// A raw TCP connection has no buffer operations, so this runs the fallback in ReadBuffer and
// WriteBuffer that goes through plain Read and Write.
TEST(OutboundConn, BufferOperationsMoveTheBytes) {
  testing::Server echo(testing::ServeEcho);
  auto raw = net::Dial(Background(), "tcp", echo.Address());
  ASSERT_TRUE(raw.ok());
  auto c = NewConn(*raw, Base(Named("n")));
  buf::Buffer out = buf::NewPacket();
  out.Write(testing::Bytes("ping"));
  // An Error is true when something failed, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(c->WriteBuffer(out));
  buf::Buffer in = buf::NewPacket();
  ASSERT_FALSE(c->ReadBuffer(in));
  EXPECT_EQ(testing::Text(in.Bytes()), "ping");
  c->Close();
}

TEST(OutboundPacketConn, EachHasALocalAddressOfItsOwn) {
  auto node = std::make_shared<PipeAdapter>(Named("node"));
  auto m = std::make_shared<constant::Metadata>();
  auto a = node->ListenPacketContext(Background(), m);
  auto b = node->ListenPacketContext(Background(), m);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->LocalAddr().Network(), "node");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ((*a)->LocalAddr().String().size(), 36u);
  EXPECT_NE((*a)->LocalAddr().String(), (*b)->LocalAddr().String());
  // The socket's real address stays available beside the made-up name and id.
  EXPECT_TRUE((*a)->LocalAddr().AddrPort().IsValid());
  (*a)->Close();
  (*b)->Close();
}

// The next log payload starting with prefix, up to the marker line.
int CountUntilMarker(Chan<log::Event>& sub, std::string_view prefix, std::string_view marker) {
  int n = 0;
  // The ten seconds start anew for each event. If the marker never comes, the loop ends on the
  // timeout and returns what was counted so far, so a lost marker cannot hang the test.
  while (auto ev = sub.RecvUntil(After(seconds(10)))) {
    if (ev->Payload == marker) break;
    if (ev->Payload.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(AutoCloseProxyAdapter, ClosesOnceWhenTheLastHolderLetsGo) {
  // Subscribed before anything closes, so that both closing messages fall inside the counted span.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  auto node = std::make_shared<PipeAdapter>(Named("outdated"));
  auto proxy = NewProxy(std::make_shared<AutoCloseProxyAdapter>(node));
  auto c = proxy->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Chains(), constant::Chain{"outdated"});

  proxy.reset();  // a reload replaced the proxy; its connection still relays
  // The connection still holds a reference to the auto-close wrapper, so dropping the proxy alone
  // must not close the node.
  EXPECT_EQ(node->closes, 0);
  c->reset();  // the connection is gone
  EXPECT_EQ(node->closes, 1);

  // A second wrapper around the same node, which already counts one close. Two explicit calls and
  // the destruction that follows may add only one more, which makes 2.
  auto explicit_close = std::make_shared<AutoCloseProxyAdapter>(node);
  Error first = explicit_close->Close();
  Error second = explicit_close->Close();
  EXPECT_EQ(first.Text(), "closed with a complaint");
  // The second call returns the error of the first without closing the node again.
  EXPECT_TRUE(first == second);
  explicit_close.reset();
  EXPECT_EQ(node->closes, 2);
  // Logged after both closes, so that the count has a definite end.
  log::Debugln("[test] auto-close marker");
  EXPECT_EQ(
      CountUntilMarker(**sub, "Closing outdated proxy [outdated]", "[test] auto-close marker"), 2);
  log::UnSubscribe(*sub);
}

TEST(Reject, ConnectionsEndAndDatagramsVanish) {
  auto reject = NewReject();
  auto m = std::make_shared<constant::Metadata>();
  auto c = reject->DialContext(Background(), m);
  ASSERT_TRUE(c.ok());
  uint8_t b[8];
  EXPECT_TRUE(Is((*c)->Read(b).err, errors::EOF_));
  EXPECT_TRUE(Is((*c)->Write(testing::Bytes("x")).err, errors::EOF_));
  EXPECT_FALSE((*c)->RemoteAddr().IsValid());

  auto pc = reject->ListenPacketContext(Background(), m);
  ASSERT_TRUE(pc.ok());
  // Listening also writes to the metadata it is given: the destination becomes 0.0.0.0.
  EXPECT_EQ(m->DstIP, net::IP::IPv4Unspecified());
  auto w = (*pc)->WriteTo(testing::Bytes("datagram"),
                          net::Addr::UDP(net::AddrPort(net::IP::V4(1, 1, 1, 1), 53)));
  // The write claims all 8 bytes of "datagram", so a sender sees success although nothing is
  // delivered.
  EXPECT_EQ(w.n, 8u);
  EXPECT_FALSE(w.err);
  net::Addr from;
  EXPECT_TRUE(Is((*pc)->ReadFrom(b, from).err, errors::EOF_));

  EXPECT_TRUE(reject->SupportUDP());
  EXPECT_FALSE(NewPass()->SupportUDP());
  EXPECT_FALSE(NewPassRule()->SupportUDP());
  EXPECT_EQ(NewPass()->Id(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(NewRejectDrop()->Type(), constant::AdapterType::RejectDrop);
}

TEST(Reject, DropStaysSilentUntilItsTimeOrClose) {
  BaseOption o;
  o.Name = "REJECT-DROP";
  o.Type = constant::AdapterType::RejectDrop;
  // The last argument sets the silent time to 50 ms, so the test need not wait for the default.
  auto drop = std::make_shared<Reject>(o, true, milliseconds(50));
  auto c = drop->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(c.ok());
  TimePoint start = Now();
  buf::Buffer b = buf::NewPacket();
  // The buffer read has to stay silent as long as a plain one does, and then report end of stream.
  EXPECT_TRUE(Is((*c)->ReadBuffer(b), errors::EOF_));
  EXPECT_GE(Now() - start, milliseconds(50));

  auto long_drop = NewRejectDrop();
  auto lc = long_drop->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(lc.ok());
  // The close may come before the read starts or while it waits; in both orders the read has to
  // end.
  std::thread closer([&] { (*lc)->Close(); });
  uint8_t x[4];
  EXPECT_TRUE(Is((*lc)->Read(x).err, errors::EOF_));  // ends with the close, not after a minute
  // The thread uses lc by reference and a joinable std::thread may not be destroyed, so it is
  // joined before both go out of scope.
  closer.join();
}

}  // namespace
}  // namespace torvane::adapter::outbound::conn_test

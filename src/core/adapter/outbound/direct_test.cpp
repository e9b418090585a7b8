/*
 * Exercises the direct adapter against servers on the local machine: a stream echo, an HTTP status
 * server and a UDP echo. Two tests drive the loop checks, one through a flow's source address and
 * one through the control API's address. The last test swaps the process-wide resolvers for fixed
 * ones, so its answers need no network. Tests that register something globally take it out again
 * before they end.
 */
#include "core/adapter/outbound/direct.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"
#include "testing/proxy/target.h"

namespace torvane::adapter::outbound::direct_test {
namespace {

using testing::Bytes;

using torvane::testing::Target;

TEST(Direct, StreamToALocalServerAndUrlTest) {
  testing::Server echo(testing::ServeEcho);
  auto direct = NewDirect();
  auto c = direct->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The chain starts with the adapter's own name, which NewDirect fixes as DIRECT.
  EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
  ASSERT_FALSE((*c)->Write(Bytes("direct")).err);
  uint8_t buf[6];
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "direct");
  (*c)->Close();

  testing::Server http(testing::ServeStatus("204 No Content"));
  auto proxy = NewProxy(direct);
  // This destination is a name, unlike the address dialled above. The delay and alive state are
  // kept per URL, so the same string has to be used for the test and for both queries after it.
  const std::string url = "http://localhost:" + std::to_string(http.Port()) + "/";
  auto delay = proxy->URLTest(Background(), url, {});
  ASSERT_TRUE(delay.ok()) << delay.error().Text();
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), *delay);
  EXPECT_TRUE(direct->IsL3Protocol(constant::Metadata()));
  EXPECT_EQ(NewCompatible()->Type(), constant::AdapterType::Compatible);
}

// The detector knows a connection by its local address for as long as it is open. The test opens
// one, presents its local address as the source of a second flow to the same server, and then
// repeats that flow after the first connection is closed.
TEST(Direct, RefusesAConnectionThatComesBackFromItself) {
  testing::Server echo(testing::ServeEcho);
  auto direct = NewDirect();
  auto out = direct->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(out.ok());
  // A connection captured on its way out arrives with the outbound's own local address.
  auto looped = Target(echo.Address());
  looped->SrcIP = (*out)->LocalAddr().AddrPort().Addr();
  looped->SrcPort = (*out)->LocalAddr().AddrPort().Port();
  auto again = direct->DialContext(Background(), looped);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), loopback::ErrReject));
  EXPECT_EQ(again.error().Text(), "reject loopback connection to: " + echo.Address());

  (*out)->Close();
  // The metadata is the same as in the refused dial. It passes now because closing the first
  // connection made the detector forget its address.
  auto later = direct->DialContext(Background(), looped);
  ASSERT_TRUE(later.ok()) << later.error().Text();
  (*later)->Close();
}

// A dial to the unspecified address lands on this machine: the control API on loopback is
// refused whether the destination reads 127.0.0.1 or 0.0.0.0 (the connected socket's peer
// stays the address it was connected to).
TEST(Direct, RefusesTheControlAPIThroughTheUnspecifiedAddress) {
  testing::Server api(testing::ServeEcho);
  const net::AddrPort at = *net::AddrPort::Parse(api.Address());
  // The set of control API addresses is shared by the whole process, so the entry must be removed
  // below or it would affect later dials to this port.
  loopback::AddControlAPIAddress(at);
  auto direct = NewDirect();
  for (const std::string host : {"127.0.0.1", "0.0.0.0", "::ffff:0.0.0.0"}) {
    SCOPED_TRACE(host);
    auto c = direct->DialContext(Background(),
                                 Target(net::JoinHostPort(host, std::to_string(at.Port()))));
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), loopback::ErrReject)) << c.error().Text();
  }
  loopback::RemoveControlAPIAddress(at);
  auto later = direct->DialContext(Background(), Target("0.0.0.0:" + std::to_string(at.Port())));
  ASSERT_TRUE(later.ok()) << later.error().Text();
  (*later)->Close();
}

TEST(Direct, PacketsToALocalEcho) {
  testing::UdpEcho echo;
  auto direct = NewDirect();
  auto m = Target(echo.Address().String(), constant::NetWork::UDP);
  auto pc = direct->ListenPacketContext(Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
  ASSERT_FALSE((*pc)->WriteTo(Bytes("udp direct"), net::Addr::UDP(echo.Address())).err);
  uint8_t buf[64];
  net::Addr from;
  (*pc)->SetReadDeadline(After(seconds(5)));
  // The deadline set just before turns a lost reply into a failed read after five seconds instead
  // of a test that hangs.
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::Text(std::span(buf, r.n)), "udp direct");
  EXPECT_EQ(from.AddrPort(), echo.Address());
  (*pc)->Close();
}

// Answers every name with one fixed address.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(net::IP ip) : ip_(std::move(ip)) {}
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Result<resolver::IPList> LookupIP(const ContextPtr&, std::string_view) override {
    return resolver::IPList{ip_};
  }
  Result<resolver::IPList> LookupIPv4(const ContextPtr&, std::string_view) override {
    return resolver::IPList{ip_};
  }
  // Failing here leaves the fixed IPv4 address as the only answer, whichever address family is
  // asked for.
  Result<resolver::IPList> LookupIPv6(const ContextPtr&, std::string_view) override {
    return resolver::ErrIPNotFound;
  }
  void ResetConnection() override {}
  Result<std::vector<uint8_t>> ResolveECH(const ContextPtr&, std::string_view) override {
    return Error::New("no ech");
  }

 private:
  net::IP ip_;
};

TEST(Direct, ASeparateDirectResolverDecidesUdpAddresses) {
  auto saved_default = resolver::DefaultResolver();
  auto saved_direct = resolver::DirectHostResolver();
  auto direct_resolver = std::make_shared<FixedResolver>(net::IP::V4(10, 9, 9, 9));
  resolver::SetDefaultResolver(std::make_shared<FixedResolver>(net::IP::V4(10, 1, 1, 1)));
  resolver::SetDirectHostResolver(direct_resolver);

  auto direct = NewDirect();
  constant::Metadata m;
  m.Host = "example.test";
  m.DstIP = net::IP::V4(10, 1, 1, 1);  // found earlier by the default resolver
  EXPECT_FALSE(direct->ResolveUDP(Background(), m));
  EXPECT_EQ(m.DstIP, net::IP::V4(10, 9, 9, 9));

  resolver::SetDefaultResolver(direct_resolver);  // the same object: a known address stays
  m.DstIP = net::IP::V4(10, 1, 1, 1);
  EXPECT_FALSE(direct->ResolveUDP(Background(), m));
  EXPECT_EQ(m.DstIP, net::IP::V4(10, 1, 1, 1));

  resolver::SetDefaultResolver(saved_default);
  resolver::SetDirectHostResolver(saved_direct);
}

}  // namespace
}  // namespace torvane::adapter::outbound::direct_test

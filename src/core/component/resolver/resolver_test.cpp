/*
 * Checks the lookup front functions with a fake resolver that records what it was asked, then the
 * getaddrinfo resolver and the hosts file parser without it. The fixture's cases share
 * process-wide switches and a small hosts table, so each one starts from a known setup and puts
 * the values back. An expectation on the recorded questions shows whether a name was answered
 * before any resolver was reached. The remaining tests set and restore the switches they touch
 * themselves.
 */
#include "core/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "core/component/resolver/hosts_file.h"

#include "core/component/dialer/fakes_test.h"

namespace torvane::resolver::resolver_test {
namespace {

using testing::FakeResolver;

// A failed result becomes an empty list, so comparing it with expected addresses fails the test
// instead of dereferencing an error.
std::vector<std::string> Texts(const Result<IPList>& r) {
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& ip : *r) out.push_back(ip.String());
  return out;
}

class ResolverFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDisableIPv6(false);
    // The mixed entry puts its IPv4 address between two IPv6 ones, so taking the first address
    // cannot pass for choosing by family.
    SetHostsLookup([](std::string_view host) -> std::optional<IPList> {
      if (host == "v6only.lan") return IPList{*net::IP::Parse("fd00::1")};
      if (host == "mixed.lan")
        return IPList{*net::IP::Parse("fd00::1"), *net::IP::Parse("10.0.0.1"),
                      *net::IP::Parse("fd00::2")};
      return std::nullopt;
    });
  }
  // Later tests in the process see these values too, so IPv6 goes back to disabled, its state
  // before any setting is applied.
  void TearDown() override {
    SetHostsLookup(nullptr);
    SetDisableIPv6(true);
    SetIP4PEnabled(false);
  }
  std::shared_ptr<FakeResolver> r = FakeResolver::With({"192.0.2.1"});
};

TEST_F(ResolverFrontTest, HostsThenLiteralsThenTheResolver) {
  auto ctx = Background();
  // A hosts entry with only IPv6 addresses falls through to the resolver for IPv4.
  EXPECT_EQ(Texts(LookupIPv4WithResolver(ctx, "v6only.lan", r)),
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(r->asked, std::vector<std::string>{"ip4"});
  EXPECT_EQ(Texts(LookupIPv6WithResolver(ctx, "mixed.lan", r)),
            (std::vector<std::string>{"fd00::1", "fd00::2"}));
  EXPECT_EQ(Texts(LookupIPWithResolver(ctx, "mixed.lan", r)).size(), 3u);
  // Literals of the wrong family.
  EXPECT_TRUE(Is(LookupIPv4WithResolver(ctx, "2001:db8::1", r).error(), ErrIPVersion));
  // An IPv4-mapped literal counts as IPv4: the IPv6 lookup refuses it and the IPv4 lookup returns
  // it unmapped.
  EXPECT_TRUE(Is(LookupIPv6WithResolver(ctx, "::ffff:1.2.3.4", r).error(), ErrIPVersion));
  EXPECT_EQ(Texts(LookupIPv4WithResolver(ctx, "::ffff:1.2.3.4", r)),
            std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(r->asked.size(), 1u);  // none of those reached the resolver

  // IPv6 disabled: every IPv6 lookup fails, even of a literal; dual lookups ask for IPv4.
  SetDisableIPv6(true);
  EXPECT_TRUE(Is(LookupIPv6WithResolver(ctx, "2001:db8::1", r).error(), ErrIPv6Disabled));
  (void)LookupIPWithResolver(ctx, "example.com", r);
  EXPECT_EQ(r->asked.back(), "ip4");
}

// getaddrinfo stops at a NUL byte, so "localhost\0.example" would be answered as localhost
// while the rules saw another name: such names are "not found", asked of no resolver.
TEST_F(ResolverFrontTest, RefusedNamesReachNoResolver) {
  auto ctx = Background();
  // The length 18 is 9 for "localhost", 1 for the NUL and 8 for ".example"; without it the string
  // would end at the NUL.
  for (std::string name : {std::string("localhost\0.example", 18), std::string("a b"),
                           std::string(".lan"), std::string("a\r\nb")}) {
    for (const auto& lookup :
         {LookupIPv4WithResolver, LookupIPv6WithResolver, LookupIPWithResolver}) {
      auto e = lookup(ctx, name, r);
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(Is(e.error(), ErrIPNotFound));
      EXPECT_NE(e.error().Text().find("invalid host name"), std::string::npos) << e.error().Text();
    }
    // Asked directly, the system resolver must refuse these names as well, without help from the
    // front functions.
    auto sys = NewSystemResolver()->LookupIP(ctx, name);
    EXPECT_FALSE(sys.ok()) << Texts(sys).size();
  }
  EXPECT_TRUE(r->asked.empty());
}

TEST_F(ResolverFrontTest, ResolveChoosesByFamily) {
  auto ctx = Background();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ResolveIPWithResolver(ctx, "mixed.lan", r)->String(), "10.0.0.1");
    EXPECT_TRUE(ResolveIPPrefer6WithResolver(ctx, "mixed.lan", r)->Is6());
  }
  auto empty = std::make_shared<FakeResolver>();
  auto e = ResolveIPv4WithResolver(ctx, "example.com", empty);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(e.error(), ErrIPNotFound));
  EXPECT_EQ(e.error().Text(), "couldn't find ip: example.com");
}

TEST_F(ResolverFrontTest, IP4PConversion) {
  // Bytes 10 and 11 are 0x1f90, port 8080; the last four, c0 00 02 09, are 192.0.2.9.
  net::IP carrier = *net::IP::Parse("2001::1f90:c000:209");
  EXPECT_EQ(LookupIP4P(carrier, "443").first, carrier);  // off: unchanged
  SetIP4PEnabled(true);
  auto [ip, port] = LookupIP4P(carrier, "443");
  EXPECT_EQ(ip.String(), "192.0.2.9");
  EXPECT_EQ(port, "8080");
  net::IP v4 = *net::IP::Parse("32.1.0.0");
  EXPECT_EQ(LookupIP4P(v4, "1").first, v4);
  net::IP other = *net::IP::Parse("2002::1f90:c000:209");
  EXPECT_EQ(LookupIP4P(other, "1").first, other);
}

TEST(SystemResolverTest, AnswersThroughGetaddrinfoAndHonoursTheContext) {
  ResolverPtr sys = NewSystemResolver();
  auto ips = sys->LookupIPv4(Background(), "localhost");
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_EQ((*ips)[0].String(), "127.0.0.1");
  EXPECT_TRUE(Is(sys->LookupIPv4(Background(), "::1").error(), ErrIPVersion));
  // Cancelling before the call makes the expected error independent of what DNS would say about
  // the name.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(sys->LookupIP(ctx, "example.invalid").error(), errors::Canceled));
  // Without any resolver installed the front uses the system resolver.
  SetDisableIPv6(false);
  auto front = LookupIPWithResolver(Background(), "localhost", nullptr);
  // Restored ahead of the assertion, which would leave the test early on failure.
  SetDisableIPv6(true);
  ASSERT_TRUE(front.ok()) << front.error().Text();
  EXPECT_FALSE(front->empty());
}

}  // namespace
}  // namespace torvane::resolver::resolver_test

namespace torvane::resolver::resolver_test {
namespace {

TEST(HostsFileTest, ParsesLinesAsTheSystemDoes) {
  // Covers mixed case, a trailing comment, tabs, an unparsable address, an address without names,
  // a CR line end and a last line without a newline.
  auto names = ParseHostsFile(
      "127.0.0.1 localhost Local.Test  # comment\n"
      "::1\tlocalhost ip6-localhost\n"
      "bad-address name.test\n"
      "10.0.0.1\n"
      "10.0.0.2 local.test\r\n"
      "fe80::1%eth0 zoned.test");
  std::map<std::string, StaticHost> m(names.begin(), names.end());
  ASSERT_EQ(m.count("localhost"), 1u);
  EXPECT_EQ(m["localhost"].addrs, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(m["local.test."].addrs, (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(m["local.test."].canonical, "localhost");
  EXPECT_EQ(m.count("name.test."), 0u);
  EXPECT_EQ(m["zoned.test."].addrs, (std::vector<std::string>{"fe80::1%eth0"}));
}

TEST(HostsFileTest, SearchFallsBackToTheFileWhenSwitchedOn) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "/hosts-" + std::to_string(::getpid());
  std::ofstream(path) << "10.9.8.7 only-in-file.test\n";
  SetHostsFilePath(path);
  EXPECT_FALSE(SearchHosts("only-in-file.test"));
  SetUseSystemHosts(true);
  auto found = SearchHosts("Only-In-File.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(0).String(), "10.9.8.7");
  SetUseSystemHosts(false);
  SetHostsFilePath("/etc/hosts");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace torvane::resolver::resolver_test

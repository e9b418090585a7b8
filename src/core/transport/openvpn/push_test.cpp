/*
 * Checks push message parsing from whole replies down to the mask and split helpers. Most cases
 * are tables of message texts with the expected PushReply fields, rendered as strings, or the
 * expected error. The last test feeds two parts into one PushReply, as a caller must when the
 * server splits its reply.
 */
#include "core/transport/openvpn/push.h"

#include <gtest/gtest.h>

#include "core/common/encoding/format.h"

namespace torvane::transport::openvpn::push_test {
namespace {

std::string Prefixes(const std::vector<net::Prefix>& v) { return Format("%v", v); }

TEST(OpenVPNPush, TypicalReply) {
  std::string text =
      "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,"
      "ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM";
  // Two NULs are appended to show that trailing ones are stripped before parsing.
  auto r = ParsePushReply(text + std::string(2, '\0'));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Prefixes(r->Prefixes), "[10.8.0.2/24]");
  EXPECT_TRUE(r->Routes.empty());
  EXPECT_EQ(r->PeerID, 3u);
  // The text ends in AES-256-GCM, so a final 'M' proves that the NULs did not reach Raw either.
  EXPECT_EQ(r->Raw.back(), 'M');
  EXPECT_FALSE(r->Redirect);
}

TEST(OpenVPNPush, Options) {
  struct Case {
    const char* text;
    const char* prefixes;
    const char* routes;
    const char* dns;
    // 0xFFFFFF is the value PeerID keeps when no peer-id is pushed. The row that pushes 16777215
    // sends that same number, the largest one accepted.
    uint32_t peer;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", "[10.8.0.6/32]", "[]", "[]", 0xFFFFFF},
      {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.252", "[10.8.0.6/30]", "[]", "[]", 0xFFFFFF},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 10.1.2.3 255.255.0.0,route 10.9.0.0 "
       "255.0.255.0,route 10.7.0.0",
       "[10.8.0.2/24]", "[10.1.2.3/16]", "[]", 0xFFFFFF},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777215", "[10.8.0.2/24]", "[]", "[]",
       16777215},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,dhcp-option DNS fd00::53,dhcp-option DNS6 "
       "fd00::54,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN x",
       "[10.8.0.2/24]", "[]", "[fd00::53 10.8.0.1]", 0xFFFFFF},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1,route-ipv6 fd01::/64", "[fd00::2/64]",
       "[fd01::/64]", "[]", 0xFFFFFF},
  };
  // Every row must parse, including those with a route whose mask has a gap, a route without a
  // mask, or a DNS6 option: these are left out of the result without an error.
  for (const auto& c : cases) {
    auto r = ParsePushReply(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(Prefixes(r->Prefixes), c.prefixes) << c.text;
    EXPECT_EQ(Prefixes(r->Routes), c.routes) << c.text;
    EXPECT_EQ(Format("%v", r->DNS), c.dns) << c.text;
    EXPECT_EQ(r->PeerID, c.peer) << c.text;
  }
  // The arguments after redirect-gateway have no effect; the option's name alone sets the flag.
  auto flags = ParsePushReply("PUSH_REPLY,redirect-gateway def1 bypass-dhcp,block-ipv6,ifconfig "
                              "10.8.0.2 255.255.255.0");
  ASSERT_TRUE(flags.ok());
  EXPECT_TRUE(flags->Redirect);
  EXPECT_TRUE(flags->BlockIPv6);
}

TEST(OpenVPNPush, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,route 10.0.0.0 255.0.0.0", "openvpn push reply missing ifconfig address"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of "
       "range"},
      {"PUSH_REPLY,ifconfig fd00::2 255.255.255.0",
       "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 nope", "parse pushed ipv6 address \"nope\": "},
  };
  for (const auto& c : cases) {
    auto r = ParsePushReply(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compared as a prefix because the ipv6 row stops where the address parser's own message
    // begins.
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  EXPECT_EQ(IPv4MaskSize(*net::IP::Parse("255.255.255.0")), 24);
  EXPECT_EQ(IPv4MaskSize(*net::IP::Parse("255.0.255.0")), -1);
  // Called directly, the route parser returns its error; inside a push message the same route
  // would just be skipped.
  EXPECT_EQ(ParseIPv4Route("10.0.0.0", "255.0.255.0").error().Text(),
            "invalid route mask \"255.0.255.0\"");
}

TEST(OpenVPNPush, PartsMerge) {
  PushReply r;
  bool more = false;
  // The first part has no address, which is accepted here because only CheckPushReply asks for
  // one.
  ASSERT_FALSE(ParsePushOptions("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2", r,
                                &more));
  EXPECT_TRUE(more);
  // Any value other than 2 ends the sequence, so more turns false, and the route from the first
  // part must still be in r.
  ASSERT_FALSE(ParsePushOptions("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 1",
                                r, &more));
  EXPECT_FALSE(more);
  EXPECT_FALSE(CheckPushReply(r));
  EXPECT_EQ(Prefixes(r.Routes), "[10.1.0.0/16]");
  EXPECT_EQ(Prefixes(r.Prefixes), "[10.8.0.2/24]");
  // The explicit length of 18 keeps the final NUL in the string; without it the constructor would
  // stop before that byte.
  EXPECT_EQ(SplitPushOptions(std::string("PUSH_REPLY, a ,,b\0", 18)),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace torvane::transport::openvpn::push_test

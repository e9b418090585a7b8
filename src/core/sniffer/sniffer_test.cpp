/*
 * Pins down the answers of the TLS and HTTP readers, the IP literal test and the sniffer table,
 * largely through lists of inputs with their expected results. Outcome folds a name or an error
 * into one string, so that both kinds of case fit one list. Several malformed TLS cases start from
 * a well-formed hello and change one byte at a computed offset, so they depend on the layout the
 * hello helpers build.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/constant/sniffer/type.h"
#include "core/sniffer/base.h"
#include "core/sniffer/hello_test_util.h"
#include "core/sniffer/http.h"
#include "core/sniffer/registry.h"
#include "core/sniffer/tls.h"

namespace torvane::sniffer::sniffer_test {
namespace {

using hellos::Bytes;
using hellos::ClientHello;
using hellos::HelloRecord;
using hellos::HelloShape;

// The span borrows the bytes, so the string must outlive it.
std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The answer as "name" or "error: <text>".
template <typename F>
std::string Outcome(F&& sniff) {
  auto r = sniff();
  return r.ok() ? *r : "error: " + r.error().Text();
}

TEST(TlsSniffer, AnswersTheServerNameAsSent) {
  EXPECT_EQ(Outcome([] { return SniffTLS(HelloRecord({.name = "_Example.COM"})); }),
            "_Example.COM");
  // An empty name counts as an answer, not as an error.
  EXPECT_EQ(Outcome([] { return SniffTLS(HelloRecord({.name = ""})); }), "");
  EXPECT_EQ(Outcome([] { return SniffTLS(HelloRecord({.name = "a.test", .padding = 300})); }),
            "a.test");
}

TEST(TlsSniffer, RefusesMalformedHellosWithTheirError) {
  const std::string nei = "error: not enough information for making a decision";
  const std::string nch = "error: not client hello";
  const std::string notTls = "error: not TLS header";

  Bytes oddSuites = HelloRecord();
  // 5 bytes of record header, 39 up to the session ID (4 header, 2 version, 32 random, 1 length)
  // and 32 of session ID put the low byte of the suites length at index 77. A suite takes two
  // bytes, so 3 cannot be right.
  oddSuites[5 + 39 + 32 + 1] = 3;  // cipher-suites length 3
  Bytes longSession = HelloRecord();
  // Index 43 is the session ID length, whose maximum in TLS is 32.
  longSession[5 + 38] = 33;
  Bytes longExtensions = ClientHello();
  // The extensions length sits right after the compression methods.
  const size_t extLenAt = 4 + 2 + 32 + 1 + 32 + 2 + 4 + 2;
  // The length starts at index 79, so its low byte is at 80. One more than before promises a byte
  // that is not there.
  longExtensions[extLenAt + 1] += 1;
  Bytes trailingDot = HelloRecord({.name = "example.com."});
  Bytes nameOverrun = ClientHello();
  // Only 11 bytes follow this one, so a length of 64 cannot be met.
  nameOverrun[nameOverrun.size() - 12] = 0x40;  // the host name's length: past the end

  struct Case {
    const char* what;
    Bytes data;
    bool record;
    std::string want;
  };
  // The record flag picks the entry point: true hands the data to SniffTLS, which expects the
  // record header, and false hands a bare handshake message to ReadClientHello.
  const std::vector<Case> cases = {
      {"four bytes", {22, 3, 1, 0}, true, nei},
      {"application data record", {23, 3, 3, 0, 5, 1, 2, 3, 4, 5}, true, notTls},
      {"major version 2", {22, 2, 0, 0, 5, 1, 2, 3, 4, 5}, true, notTls},
      {"no server name", HelloRecord({.withServerName = false}), true, notTls},
      {"session id of 33", longSession, true, nei},
      {"odd cipher-suites length", oddSuites, true, nch},
      {"extensions length one too large", longExtensions, false, nch},
      {"name ending with a dot", trailingDot, true, nch},
      {"name longer than its extension", nameOverrun, false, nch},
      {"41 bytes of hello", Bytes(41, 0), false, nei},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome([&] { return c.record ? SniffTLS(c.data) : ReadClientHello(c.data); }),
              c.want)
        << c.what;
  }
}

TEST(TlsSniffer, AsksForTheWholeRecord) {
  Bytes partial = {22, 3, 1, 0x02, 0x00};
  partial.resize(100, 0);
  auto r = SniffTLS(partial);
  ASSERT_FALSE(r.ok());
  // The record header announces 0x0200, or 512 bytes, which with its own 5 makes 517; only 100 are
  // given.
  EXPECT_EQ(NeedAtLeastLength(r.error()), 517u);
  EXPECT_EQ(r.error().Text(),
            "not enough information for making a decision, need at least length: 517");
  // Code that tests for ErrNoClue still matches this error, although it carries a length as well.
  EXPECT_TRUE(Is(r.error(), ErrNoClue));
  EXPECT_EQ(NeedAtLeastLength(ErrNoClue), 0u);
  // The length is not parsed out of the text: an unrelated error with similar words gives 0.
  EXPECT_EQ(NeedAtLeastLength(Error::New("x, need at least length: 5")), 0u);
}

TEST(TlsSniffer, EveryCutOfAHelloFailsCleanly) {
  const Bytes full = ClientHello({.name = "cut.test"});
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = ReadClientHello(std::span<const uint8_t>(full).first(n));
    // A cut may give an error or an empty name, but a shortened name such as "cut.te" must not
    // pass for the real one.
    EXPECT_FALSE(r.ok() && !r->empty() && *r != "cut.test") << n;
  }
  EXPECT_EQ(*ReadClientHello(full), "cut.test");
}

TEST(HttpSniffer, FindsTheHostHeader) {
  struct Case {
    std::string request;
    std::string want;
  };
  // A space before the colon makes it a different header name, so no host is found and the request
  // counts as incomplete. Brackets are kept around a plain name, but an IPv6 address inside them
  // is still recognized as an IP.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nHOST:example.com\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nHost:  a.test \r\n\r\n", "a.test"},
      {"pAtCh / HTTP/1.1\r\nHost: a\r\n\r\n", "a"},
      {"GET / HTTP/1.1\r\nHost: [example.com]\r\n\r\n", "[example.com]"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost : example.com\r\n\r\n",
       "error: not enough information for making a decision"},
      // Only a line without any byte ends the header; a lone carriage return does not.
      {"GET / HTTP/1.1\nAccept: */*\n\nHost: late.test\n",
       "error: not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.test\r\n", "late.test"},
      {"GET / HTTP/1.1\r\nHost: first.test\r\nHost: second.test\r\n\r\n", "first.test"},
      {"put", "error: not enough information for making a decision"},
      {"BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", "error: not an HTTP method"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "error: not an HTTP method"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome([&] { return SniffHTTP(View(c.request)); }), c.want) << c.request;
  // An IPv6 literal without brackets is the address splitter's own error.
  auto r = SniffHTTP(View("GET / HTTP/1.1\r\nHost: ::1\r\n\r\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("too many colons"), std::string::npos);
}

TEST(SnifferBase, IPLiteralsAndNames) {
  // cafe.be consists of hex digits and a dot, so a check of the characters alone would mistake it
  // for an address. The bracketed form is not a literal here.
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {
      {"1.2.3.4", true},    {"::1", true},      {"2001:DB8::a", true},  {"::ffff:1.2.3.4", true},
      {"localhost", false}, {"cafe.be", false}, {"1.2.3.4x", false},    {"[::1]", false},
      {"", false},          {"1.2.3", false},   {"example.com", false}, {"%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPLiteral(c.text), c.ip) << c.text;
}

TEST(SnifferRegistry, KindsWithTheirDefaultPorts) {
  using constant::sniffer::Type;
  struct Case {
    int64_t kind;
    std::string protocol;
    uint16_t port;
    constant::NetWork network;
  };
  for (const Case& c : std::vector<Case>{{Type::TLS, "tls", 443, constant::NetWork::TCP},
                                         {Type::HTTP, "http1", 80, constant::NetWork::TCP},
                                         {Type::QUIC, "quic", 443, constant::NetWork::UDP}}) {
    // Empty ports ask for the kind's default, which is why 8443 must be refused below.
    auto s = NewSniffer(c.kind, {});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Protocol(), c.protocol);
    EXPECT_EQ((*s)->SupportNetwork(), c.network);
    EXPECT_TRUE((*s)->SupportPort(c.port));
    EXPECT_FALSE((*s)->SupportPort(8443));
  }
  utils::IntRanges<uint16_t> ports;
  ports.emplace_back(8000, 8443);
  auto tls = NewSniffer(Type::TLS, ports);
  // Given ports replace the default instead of adding to it, so 443 is no longer served. 8443 also
  // shows that the upper end is inclusive.
  EXPECT_TRUE((*tls)->SupportPort(8443));
  EXPECT_FALSE((*tls)->SupportPort(443));
  auto bad = NewSniffer(7, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported sniffer");
  // The text is the same as for an unknown kind, but here the sniffer exists and only the call
  // with a single datagram is refused.
  EXPECT_EQ(NewSniffer(Type::QUIC, {}).value()->SniffData({}).error().Text(),
            "unsupported sniffer");
}

}  // namespace
}  // namespace torvane::sniffer::sniffer_test

/*
 * Checks how NewSnell turns an option into an adapter or an error, how a YAML proxy entry reaches
 * the same result through SnellKind, and that DialContext refuses an over-long host name. The
 * first two tests stop at building the adapter and never dial, so they need no server. The last
 * one runs a local server only to count what arrives.
 */
#include "core/adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/encoding/yaml/yaml.h"
#include "testing/server.h"

namespace torvane::adapter::outbound {
namespace {

namespace t = torvane::testing;

SnellOption Option(int version, bool reuse = false, bool udp = false, std::string obfs = "") {
  SnellOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Psk = "psk";
  o.Version = version;
  o.Reuse = reuse;
  o.UDP = udp;
  if (!obfs.empty()) o.ObfsOpts = *yaml::Parse(obfs);
  return o;
}

TEST(SnellAdapter, VersionsReuseAndTexts) {
  struct Case {
    SnellOption option;
    std::string error;  // empty: built
    int version = 0;
    bool reuse = false;
  };
  // The version is settled before it is checked: 0 becomes 1 and 5 becomes 4, so Option(0, false,
  // true) fails with a text that names version 1. Reuse follows the settled version: forced on for
  // 2, as requested for 4, and dropped for 3 even when asked for.
  const Case cases[] = {
      {Option(0), "", 1, false},
      {Option(0, false, true), "snell version 1 not support UDP"},
      {Option(2, false, true), "snell version 2 not support UDP"},
      {Option(2), "", 2, true},
      {Option(3, true, true), "", 3, false},
      {Option(4), "", 4, false},
      {Option(4, true), "", 4, true},
      {Option(5, true, true), "", 4, true},
      {Option(6), "snell version error: 6"},
      {Option(-1), "snell version error: -1"},
      {Option(4, false, false, "{mode: websocket}"),
       "snell 127.0.0.1:8388 obfs mode error: websocket"},
      {Option(4, false, false, "[1, 2]"), "snell 127.0.0.1:8388 initialize obfs error: "},
      {Option(4, false, false, "{mode: tls, host: a.example}"), "", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.Version);
    auto s = NewSnell(c.option);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      // Compares only as many characters as the row gives, because the obfs decoding error
      // continues with the decoder's own text.
      EXPECT_EQ(s.error().Text().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ((*s)->Version(), c.version);
    EXPECT_EQ((*s)->Reuse(), c.reuse);
    EXPECT_EQ((*s)->Type(), constant::AdapterType::Snell);
    EXPECT_TRUE((*s)->SupportUOT());
  }
}

TEST(SnellAdapter, KindFromAProxyEntry) {
  auto entry = yaml::Parse(
      "{name: n, type: snell, server: 1.2.3.4, port: 443, psk: k, version: 5, reuse: true, "
      "udp: true, obfs-opts: {mode: http}}");
  ASSERT_TRUE(entry.ok());
  auto a = SnellKind().Build(*entry, {});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), "1.2.3.4:443");
  EXPECT_TRUE((*a)->SupportUDP());
  // The entry has no psk, and the tag of the Psk field carries no omitempty, so the build must
  // fail.
  auto missing = SnellKind().Build(*yaml::Parse("{name: n, type: snell, server: h, port: 1}"), {});
  EXPECT_FALSE(missing.ok());
}

// A host name over 255 bytes is refused before anything goes to the server, pooled or not.
TEST(SnellAdapter, LongHostRefusedBeforeSending) {
  std::atomic<size_t> received{0};
  t::Server server([&](net::ConnPtr c) {
    uint8_t buf[4096];
    c->SetReadDeadline(After(std::chrono::seconds(10)));
    for (;;) {
      auto r = c->Read(buf);
      received += r.n;
      if (r.err) break;
    }
    c->Close();
  });
  // Only version 4 with reuse builds a pool, so the four rounds reach DialContext both with and
  // without one; the length check comes before that branch.
  for (int version : {3, 4}) {
    for (bool reuse : {false, true}) {
      auto o = Option(version, reuse);
      o.Port = server.Port();
      auto s = NewSnell(o);
      ASSERT_TRUE(s.ok());
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      // One byte past the longest name the check lets through, 255.
      m->Host = std::string(256, 'h');
      m->DstPort = 80;
      auto c = (*s)->DialContext(Background(), m);
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Text(), "host name too long");
    }
  }
  // Not even a connection was opened for them.
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_EQ(received.load(), 0u);
}

}  // namespace
}  // namespace torvane::adapter::outbound

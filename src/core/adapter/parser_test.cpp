/*
 * Runs ParseProxy on short YAML entries and compares either the error text or the properties of
 * the proxy that comes out. Yaml parses the entry, ErrorOf reduces a parse to its message, and
 * Built reaches under the auto-close wrapper for settings held by the adapter itself. The cases
 * cover refused entries, the order of decoder messages, the built kinds, dialer-proxy and
 * multiplexing. Dials are made just where they end without a network: at the reject adapter and at
 * a by-name dialer without a tunnel.
 */
#include "core/adapter/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adapter/outbound/auto_close.h"
#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/mux.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::adapter::parser_test {
namespace {

// EXPECT does not stop the test, so a text that fails to parse is reported and the test goes on
// with an empty node.
yaml::Node Yaml(std::string_view text) {
  auto r = yaml::Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : yaml::Node();
}

// Success gives the text "ok", which lets one string comparison serve for accepted and refused
// entries alike.
std::string ErrorOf(std::string_view text) {
  auto p = ParseProxy(Yaml(text));
  return p.ok() ? "ok" : p.error().Text();
}

// The adapter below the auto-close wrapper.
outbound::Base& Built(const constant::ProxyPtr& p) {
  // The returned reference points into the proxy's own adapter, so p has to outlive it. For a
  // multiplexed proxy the inner adapter would be the multiplexer, not the kind's adapter.
  auto wrapper = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>(p->Adapter());
  EXPECT_TRUE(wrapper);
  return dynamic_cast<outbound::Base&>(*wrapper->Inner());
}

// Covers the refusals in the order ParseProxy reaches them. The number 5 is not a text, so it
// counts as a missing type; "Direct" shows that the registry lookup is case-sensitive; the entries
// with a known type get as far as the option decoder.
TEST(ParseProxy, TypeErrors) {
  struct Case {
    const char* yaml;
    // Null means that some error is expected but its wording is left open.
    const char* error;
  } cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: Direct}", "unsupport proxy type: Direct"},
      {"{name: a, type: nosuch, server: x, port: 1}", "unsupport proxy type: nosuch"},
      {"{type: direct}", "'' has unset fields: name"},
      {"{type: http, name: h}", "'' has unset fields: port, server"},
      {"{type: socks5, name: s, server: x, port: big}", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf(c.yaml);
    if (c.error) {
      EXPECT_EQ(got, c.error) << c.yaml;
    } else {
      EXPECT_NE(got, "ok") << c.yaml;
    }
  }
}

// A record's shared TLS keys are read where the record's table lists them, so a record with
// several bad keys reports them in the order it always did (an embedded record's keys come after
// the record's own).
TEST(ParseProxy, SharedTLSKeysKeepTheRecordsOrder) {
  // The keys under test hold a value of the wrong shape, a list or, for alpn, a mapping, so that
  // the decoder has to name them in its message.
  struct Case {
    std::string yaml;
    std::vector<std::string> order;  // keys as the message names them
  } cases[] = {
      {"{type: trojan, name: t, server: x, port: 1, password: p, sni: [1], skip-cert-verify: [1], "
       "udp: [1]}",
       {"sni", "skip-cert-verify", "udp"}},
      {"{type: vless, name: v, server: x, port: 1, uuid: u, network: [1], private-key: [1], "
       "servername: [1]}",
       {"network", "private-key", "servername"}},
      {"{type: anytls, name: a, server: x, port: 1, password: [1], client-fingerprint: [1], "
       "certificate: [1], udp: [1]}",
       {"password", "client-fingerprint", "certificate", "udp"}},
      {"{type: trusttunnel, name: t, server: x, port: 1, password: [1], sni: [1], fingerprint: "
       "[1], health-check: [1]}",
       {"password", "sni", "fingerprint", "health-check"}},
      {"{type: socks5, name: s, server: x, port: 1, tls: [1], skip-cert-verify: [1], udp: [1]}",
       {"udp", "tls", "skip-cert-verify"}},  // the record's own key, then the embedded TLS run
      {"{type: hysteria2, name: h, server: x, port: 1, sni: [1], certificate: [1], alpn: {a: 1}}",
       {"sni", "certificate", "alpn"}},
  };
  for (const auto& c : cases) {
    const std::string got = ErrorOf(c.yaml);
    // Position in the message from which the next key is searched; it moves forward only, which is
    // what turns the searches into an order check.
    size_t at = 0;
    for (const auto& key : c.order) {
      // The quotes keep a key from matching inside a longer one: 'certificate' is not found in a
      // word that merely contains it.
      const size_t found = got.find("'" + key + "'", at);
      // Has to be fatal, because the next line would compute a position from npos.
      ASSERT_NE(found, std::string::npos) << key << " after " << at << " in: " << got;
      // With 'sni' found at 10 the next search starts at 13, so a 'udp' that stands before it does
      // not count.
      at = found + key.size();
    }
  }
}

TEST(ParseProxy, BuildsTheKinds) {
  // The underscore spellings interface_name and routing_mark and the upper-case IPV4 are
  // deliberate input: the checks below expect them to work like the usual spellings.
  auto http =
      ParseProxy(Yaml(R"({type: http, name: h, server: "::1", port: 8080, interface_name: eth9,
                                   routing_mark: 7, ip-version: IPV4, tfo: true})"),
                 {WithProviderName("sub")});
  ASSERT_TRUE(http.ok()) << http.error().Text();
  EXPECT_EQ((*http)->Type(), constant::AdapterType::Http);
  // An IPv6 server address gets brackets when it is joined with the port.
  EXPECT_EQ((*http)->Addr(), "[::1]:8080");
  const auto info = (*http)->ProxyInfo();
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_TRUE(info.TFO);
  EXPECT_EQ(info.ProviderName, "sub");
  EXPECT_EQ(Built(*http).Options().Prefer, constant::DNSPrefer::IPv4Only);
  // No delay test has run yet, and a fresh proxy counts as alive for a URL it has not measured.
  EXPECT_TRUE((*http)->AliveForTestUrl("https://example.com/"));

  // The port is quoted, so it takes the digits-in-a-text path of the port check and must still
  // decode.
  auto socks =
      ParseProxy(Yaml("{type: socks5, name: s, server: 127.0.0.1, port: '1080', udp: true, "
                      "dialer-proxy: other}"));
  ASSERT_TRUE(socks.ok()) << socks.error().Text();
  EXPECT_TRUE((*socks)->SupportUDP());
  EXPECT_EQ((*socks)->ProxyInfo().DialerProxy, "other");

  auto direct = ParseProxy(Yaml("{type: direct, name: d, dialer-proxy: other}"));
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ((*direct)->Type(), constant::AdapterType::Direct);
  // The key is accepted for a direct entry, yet the info reports no dialer.
  EXPECT_EQ((*direct)->ProxyInfo().DialerProxy, "");

  auto reject =
      ParseProxy(Yaml("{type: reject, name: r, interface-name: eth0}"), {WithProviderName("sub")});
  ASSERT_TRUE(reject.ok()) << reject.error().Text();
  EXPECT_EQ((*reject)->Type(), constant::AdapterType::Reject);
  EXPECT_TRUE((*reject)->SupportUDP());
  // The reject adapter takes neither the provider name nor the interface, although both were
  // handed in.
  EXPECT_EQ((*reject)->ProxyInfo().ProviderName, "");
  EXPECT_EQ((*reject)->ProxyInfo().Interface, "");
  // Rejecting needs no server, so the dial succeeds even with empty metadata.
  auto c = (*reject)->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Chains(), constant::Chain{"r"});  // the adapter's name, not a wrapper's

  EXPECT_EQ((*reject)->MarshalJSON()["name"], "r");
}

// Every kind that dials a server names its "dialer-proxy" in its info; the DNS adapter, which
// answers in place, names none.
TEST(ParseProxy, InfoNamesTheDialerProxy) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // Pairs the kind's own part of an entry with whether its info should name the dialer; the loop
  // adds the shared name and dialer-proxy keys.
  for (const auto& [text, named] : std::vector<std::pair<std::string, bool>>{
           {"type: http, server: 127.0.0.1, port: 1", true},
           {"type: snell, server: 127.0.0.1, port: 1, psk: k", true},
           {"type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: p", true},
           {"type: trojan, server: 127.0.0.1, port: 1, password: p", true},
           {"type: vless, server: 127.0.0.1, port: 1, uuid: " + uuid, true},
           {"type: vmess, server: 127.0.0.1, port: 1, alterId: 0, cipher: auto, uuid: " + uuid,
            true},
           {"type: ssr, server: 127.0.0.1, port: 1, cipher: none, password: p, obfs: plain, "
            "protocol: origin",
            true},
           {"type: dns", false},
       }) {
    SCOPED_TRACE(text);
    auto p = ParseProxy(Yaml("{name: n, dialer-proxy: front, " + text + "}"));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // For dns the entry must parse despite the key, and the info stays empty.
    EXPECT_EQ((*p)->ProxyInfo().DialerProxy, named ? "front" : "");
  }
}

TEST(ParseProxy, DialerProxyTakesOverTheSocketOptions) {
  // The interface does not exist, so a dial that tried to bind to it would fail with a different
  // message from the one expected below.
  auto p = ParseProxy(
      Yaml("{type: http, name: h, server: 127.0.0.1, port: 1, interface-name: no-such-if0, "
           "dialer-proxy: upstream}"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto c = (*p)->DialContext(Background(), m);
  ASSERT_FALSE(c.ok());
  // The by-name dialer answered (no tunnel was given), not the interface binding.
  EXPECT_NE(c.error().Text().find("tunnel is invalid"), std::string::npos) << c.error().Text();
}

// A disabled multiplexer is decoded and then left out, and the bare word "enabled" is not a
// mapping, so it is ignored. An unknown protocol has to fail the whole parse with its message
// unchanged.
TEST(ParseProxy, Multiplexing) {
  EXPECT_EQ(ErrorOf("{type: direct, name: d, smux: {enabled: false}}"), "ok");
  EXPECT_EQ(ErrorOf("{type: direct, name: d, smux: enabled}"), "ok");
  EXPECT_EQ(ErrorOf("{type: direct, name: d, smux: {enabled: true}}"), "ok");
  EXPECT_EQ(ErrorOf("{type: direct, name: d, smux: {enabled: true, protocol: foo}}"),
            "unknown protocol: foo");
}

TEST(ParseProxy, MultiplexedProxyKeepsItsNameAndTellsItsSettings) {
  // A SOCKS5 proxy without "udp": only-tcp keeps its answer, the multiplexer carries UDP itself.
  struct Case {
    std::string smux;
    // The expected SupportUDP answer, read through the outer wrappers.
    bool udp;
  } cases[] = {
      {"{enabled: true}", true},
      {"{enabled: true, only-tcp: true}", false},
      {"{enabled: true, protocol: yamux, max-streams: 4, padding: true}", true},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(
        Yaml("{type: socks5, name: s, server: 127.0.0.1, port: 1, smux: " + c.smux + "}"));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // The multiplexer and the wrappers around it must pass on the name of the SOCKS5 adapter.
    EXPECT_EQ((*p)->Name(), "s");
    EXPECT_EQ((*p)->SupportUDP(), c.udp) << c.smux;
    // Holds for the only-tcp case too: the flag tells that multiplexing is on, not what it
    // carries.
    EXPECT_TRUE((*p)->ProxyInfo().SMUX);
  }
}

// Makes the multiplexer directly instead of through ParseProxy, because the checks need its
// client's resolved options. Protocol and stream counts stay unset, so H2Mux and 8 are the
// defaults.
TEST(ParseProxy, MultiplexerRatesAndDefaults) {
  outbound::MuxAdapterOption o;
  o.Enabled = true;
  o.BrutalOpts = {true, "100", "1 MBps"};
  auto direct = outbound::NewDirect();
  auto m = outbound::NewMuxAdapter(o, direct);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const auto& opts = (*m)->Client()->Options();
  EXPECT_EQ(opts.Proto, transport::mux::Protocol::H2Mux);
  EXPECT_EQ(opts.MinStreams, 8);
  // A rate without a unit is read as megabits per second: 100 * 1,000,000 / 8 = 12,500,000 bytes.
  EXPECT_EQ(opts.Brutal.SendBps, 12500000u);
  // "MBps" already counts bytes, so 1 becomes 1,000,000 with no division by 8.
  EXPECT_EQ(opts.Brutal.ReceiveBps, 1000000u);
}

}  // namespace
}  // namespace torvane::adapter::parser_test

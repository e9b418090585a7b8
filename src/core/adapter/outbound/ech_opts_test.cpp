// "ech-opts" end to end: the parsed options drive the TLS client of the adapters against
// BoringSSL's bssl-tool server with ECH keys, the config list given inline as Base64 or found in
// an HTTPS record that dnsmasq serves (for the server name or for "query-server-name"), looked up
// through the resolver for proxy-server host names; a record without ECH fails the handshake
// before anything is sent.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "core/adapter/outbound/util.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/resolver.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::ech_opts_test {
namespace {

// Iterating as unsigned char keeps both indexes within 0 to 15; a signed byte such as 0xfe would
// shift to a negative index.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Base64(const std::string& b) {
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock also
  // writes a terminating NUL. For 4 bytes that is 4 * 2 + 1 = 9; the resize below drops the NUL
  // and leaves 8.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The HTTPS record's data: priority 1, the target ".", and the "ech" parameter (key 5).
std::string HttpsRecord(const std::string& list) {
  // Built from a list of characters because a string literal would end at its first zero byte. The
  // parameter's length follows in two bytes, high byte first, so a list of 300 bytes adds 0x01
  // 0x2c.
  std::string rdata = {0, 1, 0, 0, 5};
  rdata.push_back(static_cast<char>(list.size() >> 8));
  rdata.push_back(static_cast<char>(list.size()));
  return Hex(rdata + list);
}

// Each case makes one real handshake and then checks both sides: the client's state must say that
// ECH was accepted, and the server's output must show the message and the server name. The cases
// differ only in where the config list comes from, except the last, which has none to find.
TEST(ECHOptions, InlineAndHttpsRecordAgainstBsslServer) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  if (!testing::HaveProgram("dnsmasq")) TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq missing";
  testing::Peer server("ech-opts-bssl");
  const auto& d = server.Dir();
  ASSERT_EQ(testing::Run("bssl-tool generate-ech -out-ech-config-list " + (d / "list") +
                         " -out-ech-config " + (d / "config") + " -out-private-key " + (d / "key") +
                         " -public-name public.test -config-id 21")
                .status,
            0);
  std::ifstream lf(d / "list", std::ios::binary);
  const std::string list(std::istreambuf_iterator<char>(lf), {});
  tls::testpki::PKI pki;
  auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256, "DNS:public.test");
  const std::string cert = d.Write("cert.pem", leaf.cert), key = d.Write("key.pem", leaf.key);
  // stdbuf -o0 turns off buffering of the server's output, so its lines can be searched while it
  // is still running. The -loop flag keeps it accepting, since the cases connect one after
  // another.
  ASSERT_TRUE(server.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf", "-o0", "bssl-tool", "server",  "-accept",     std::to_string(port), "-key", key,
        "-cert",  cert,  "-ech-key",  d / "key", "-ech-config", d / "config",         "-loop"};
  })) << server.Output();

  testing::Peer dns("ech-opts-dnsmasq");
  // 65 is the type number of HTTPS records, and dnsmasq takes the record data as hex. In the
  // record without ECH, 0001 is the alpn key, 0003 the value's length and 02 the length of "h2".
  ASSERT_TRUE(dns.Start(
      dns::testing::Dnsmasq(dns, {"--dns-rr=secret.test,65," + HttpsRecord(list),
                                  "--dns-rr=records.test,65," + HttpsRecord(list),
                                  // priority 1, target ".", alpn "h2" only
                                  "--dns-rr=noech.test,65,0001000001000302" + Hex("h2")})))
      << dns.Output();
  dns::Config c;
  c.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(dns.Port())}};
  const auto saved = resolver::ProxyServerHostResolver();
  resolver::SetProxyServerHostResolver(dns::NewResolver(c).Main);
  // A failing ASSERT returns from the test at once, so a destructor puts the resolver back on
  // every way out. Being declared after the dnsmasq peer, it also runs before that peer is
  // destroyed.
  struct Restore {
    resolver::ResolverPtr r;
    ~Restore() { resolver::SetProxyServerHostResolver(r); }
  } restore{saved};

  struct Case {
    const char* name;
    // An empty error means that the handshake must succeed; otherwise the text must match exactly.
    std::string options, server_name, error;
  };
  const Case cases[] = {
      {"inline", "{enable: true, config: '" + Base64(list) + "'}", "inline.test", ""},
      {"the server name's record", "{enable: true}", "secret.test", ""},
      {"another name's record", "{enable: true, query-server-name: records.test}", "plain.test",
       ""},
      {"a record without ECH", "{enable: true}", "noech.test",
       "resolve ECH config error: no ECH config found in DNS records"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto node = yaml::Parse(tc.options);
    ASSERT_TRUE(node.ok());
    auto ech = ParseECHOptions(*node);
    ASSERT_TRUE(ech.ok()) << ech.error().Text();
    ASSERT_TRUE(*ech);
    tls::TLSClientOptions t;
    t.ServerName = tc.server_name;
    // The certificate comes from the test's own PKI and names only public.test, while the cases
    // ask for other names, so verification would fail for reasons unrelated to ECH.
    t.InsecureSkipVerify = true;
    t.ECH = *ech;
    auto cfg = tls::NewTLSClientConfig(t);
    ASSERT_TRUE(cfg.ok());
    // The connection goes to the server by address, so the server name matters only for the
    // handshake and for the HTTPS record lookup.
    auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(raw.ok());
    (*raw)->SetDeadline(After(seconds(20)));
    auto conn = tls::TLSClientHandshake(Background(), *raw, *cfg);
    // The config lookup happens inside the handshake call, which is why options that parsed
    // without error can still fail here.
    if (!tc.error.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Text(), tc.error);
      (*raw)->Close();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << server.Output();
    auto* t13 = dynamic_cast<tls::Conn*>(conn->get());
    ASSERT_TRUE(t13);
    EXPECT_TRUE(t13->State().ech_accepted);
    // The server's output accumulates over the cases, so the line carries the case's name; a fixed
    // text could be matched by an earlier case.
    const std::string line = std::string("hello-") + tc.name + "\n";
    (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    // The server is a separate process and prints the line some time after the write returns, so
    // the output is polled.
    EXPECT_TRUE(
        testing::Eventually([&] { return server.Output().find(line) != std::string::npos; }));
    (*conn)->Close();
    // The name the server reports is the one from the case and not public.test, so the server did
    // read the encrypted hello.
    EXPECT_NE(server.Output().find("Client sent SNI: " + tc.server_name), std::string::npos)
        << server.Output();
  }
  // Checked once after the loop, over the output of all the connections: none of them may have
  // been reported as made without ECH.
  EXPECT_EQ(server.Output().find("Encrypted ClientHello: no"), std::string::npos)
      << server.Output();
}

TEST(ECHOptions, ParseTable) {
  struct Case {
    std::string yaml;
    bool on;
    std::string error;
  };
  // The first row shows that a disabled entry's config is not decoded, since '%%' is not Base64
  // and still gives no error. The second shows that a config alone does not switch ECH on. The
  // last shows that enabling it without a config parses; the list is then looked up during the
  // handshake.
  const Case cases[] = {
      {"{enable: false, config: '%%'}", false, ""},
      {"{config: AEX+/w==}", false, ""},
      {"{enable: true, config: AEX+/w==}", true, ""},
      {"{enable: true, config: 'AEX+/w='}", false,
       "base64 decode ech config string failed: illegal base64 data at input byte 4"},
      {"{enable: true}", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto node = yaml::Parse(c.yaml);
    ASSERT_TRUE(node.ok());
    auto e = ParseECHOptions(*node);
    if (!c.error.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().Text();
    // The parsed result is empty when ECH is off, so its truth value tells the two outcomes apart.
    EXPECT_EQ(bool(*e), c.on);
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::ech_opts_test

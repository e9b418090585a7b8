// The "hysteria" adapter: its option texts and defaults, then streams through it to our small
// server of the wire over plain UDP, XPlus and the WeChat-video disguise, and curl through a
// mixed port by hash.
#include "core/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/transport/hysteria/obfs.h"
#include "core/transport/hysteria/wire_server_test.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/server.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound {
namespace {

namespace hy = transport::hysteria;
using hy::testing_wire::WireServer;

// A baseline that NewHysteria accepts, so a test can change one field and put the outcome down to
// that change. Up has no unit and Down has one, which keeps both spellings of a rate in use. The
// default port serves the tests that never reach a server.
HysteriaOption Option(uint16_t port = 443) {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Up = "100";
  o.Down = "200 Mbps";
  o.AuthString = "secret";
  o.SkipCertVerify = true;
  return o;
}

TEST(HysteriaAdapter, OptionTextsAndDefaults) {
  // The edits capture nothing, which is what lets the generic lambdas convert to plain function
  // pointers. A null error means the case must fail but its text is not pinned.
  struct Case {
    void (*edit)(HysteriaOption&);
    const char* error;
  };
  // Units are case-sensitive: "100 mbps" is refused while the baseline's "200 Mbps" passes. In the
  // third case UpSpeed = 50 does not stand in for an empty Up. Texts are compared letter for
  // letter, so a change of wording in the adapter has to be made here too.
  const Case cases[] = {
      {[](auto& o) { o.Up = "100 mbps"; }, "invaild upload speed: 100 mbps"},
      {[](auto& o) { o.Down = ""; }, "invaild download speed: "},
      {[](auto& o) { o.Up = "", o.UpSpeed = 50; }, "invaild upload speed: "},
      {[](auto& o) { o.Auth = "not base64!"; }, nullptr},
      {[](auto& o) { o.Ports = "1-2-3"; }, "invalid port range"},
  };
  for (const auto& c : cases) {
    auto o = Option();
    c.edit(o);
    auto a = NewHysteria(o);
    ASSERT_FALSE(a.ok());
    if (c.error) EXPECT_EQ(a.error().Text(), c.error);
  }
  auto o = Option();
  // With both fields set, ObfsProtocol wins and overwrites Protocol in the stored option, so "udp"
  // reads back as "wechat-video".
  o.ObfsProtocol = "wechat-video";
  o.Protocol = "udp";
  auto a = NewHysteria(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->Option().Protocol, "wechat-video");
  EXPECT_EQ((*a)->Option().HopInterval, 10);
  // The initial windows are a tenth of the maximums, rounded down: 15728640 / 10 = 1572864 for a
  // stream, and 67108864 / 10 = 6710886 for the connection.
  EXPECT_EQ((*a)->QuicConfig().InitialStreamReceiveWindow, 1572864u);
  EXPECT_EQ((*a)->QuicConfig().MaxStreamReceiveWindow, 15728640u);
  EXPECT_EQ((*a)->QuicConfig().InitialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ((*a)->QuicConfig().MaxConnectionReceiveWindow, 67108864u);
  o = Option();
  // ReceiveWindowConn sets the stream windows, initial and maximum alike, with no tenth taken; the
  // connection's maximum keeps its default of 64 MiB.
  o.ReceiveWindowConn = 1048576;
  o.HopInterval = -5;  // a non-positive interval means 10 s
  a = NewHysteria(o);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->QuicConfig().InitialStreamReceiveWindow, 1048576u);
  EXPECT_EQ((*a)->QuicConfig().MaxStreamReceiveWindow, 1048576u);
  EXPECT_EQ((*a)->QuicConfig().MaxConnectionReceiveWindow, 67108864u);
  EXPECT_EQ((*a)->Option().HopInterval, 10);
  o = Option();
  // The protocol is accepted at construction and refused only when dialing, so the adapter must
  // build before the error can be seen.
  o.Protocol = "faketcp";
  a = NewHysteria(o);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->DialContext(Background(), torvane::testing::Target("1.2.3.4:80")).error().Text(),
            "faketcp is not supported on this platform");
}

// Both kinds from proxy entries: Hysteria2's port 0 is the hopping list's alone.
TEST(HysteriaAdapter, ProxyEntries) {
  // Parse's result is dereferenced unchecked, so the text must be well-formed YAML; what the test
  // examines is ParseProxy's result.
  auto parse = [](const char* text) { return adapter::ParseProxy(*yaml::Parse(text)); };
  // The rates are YAML numbers here although the option holds text; the entry decoder's weak
  // typing bridges the two.
  EXPECT_TRUE(
      parse("{type: hysteria, name: a, server: 127.0.0.1, port: 443, up: 10, down: 20}").ok());
  EXPECT_EQ(parse("{type: hysteria, name: a, server: 127.0.0.1, port: 443, up: x, down: 20}")
                .error()
                .Text(),
            "invaild upload speed: x");
  EXPECT_TRUE(
      parse("{type: hysteria2, name: b, server: 127.0.0.1, port: 0, ports: '20000-20002'}").ok());
  EXPECT_FALSE(parse("{type: hysteria2, name: b, server: 127.0.0.1, port: 0}").ok());
  // The password is supplied so that the packet size range is what gets refused, not a missing
  // password.
  EXPECT_EQ(parse("{type: hysteria2, name: b, server: 127.0.0.1, port: 443, obfs: gecko, "
                  "obfs-password: x, obfs-max-packet-size: 4096}")
                .error()
                .Text(),
            "gecko: invalid packet size range");
}

// Lowercase hex, high nibble first (byte 0x0a gives "0a"), to match what sha256sum prints.
std::string Sha256Hex(std::string_view s) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(HysteriaAdapter, ThroughOurWireServerAndCurl) {
  if (!torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl is not installed";
  auto key = std::make_shared<hy::XPlusObfuscator>(hy::Bytes{'k', 'e', 'y'});
  // wrap disguises the server's socket and the strings configure the adapter; the two must
  // describe the same layer and key, or the ends cannot understand each other.
  struct Layer {
    std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
    std::string protocol, obfs, auth_base64;
  };
  const Layer layers[] = {
      {nullptr, "", "", "c2VjcmV0"},  // "secret" in Base64
      {[key](net::PacketConnPtr pc) { return hy::NewObfsConn(pc, key); }, "udp", "key", ""},
      {[key](net::PacketConnPtr pc) { return hy::NewWeChatConn(pc, key); }, "wechat-video", "key",
       ""},
  };
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // 8 MiB of varying bytes, so lost or reordered data changes the hash. It is declared before
  // origin because the handler keeps a reference to it.
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  const std::string want = Sha256Hex(body);
  torvane::testing::Server origin([&body](net::ConnPtr c) {
    // The request is read before answering, since closing a TCP socket with unread input can reset
    // the connection and cut off the body.
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(torvane::testing::Bytes(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n"));
    c->Write(torvane::testing::Bytes(body));
    c->Close();
  });
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  for (const auto& l : layers) {
    WireServer srv(l.wrap);
    auto o = Option(srv.addr.AddrPort().Port());
    o.Protocol = l.protocol;
    o.Obfs = l.obfs;
    // AuthString is changed so that it no longer matches Auth; left at "secret", a pass could not
    // tell which field was used.
    if (!l.auth_base64.empty()) {
      o.Auth = l.auth_base64;
      o.AuthString = "ignored";
    }
    auto a = NewHysteria(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    auto c = (*a)->DialContext(Background(), torvane::testing::Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The adapter is tried directly first, so a failure here rules out the mixed listener and
    // curl.
    torvane::testing::ExpectEcho(**c, 200000, 3);
    auto mixed = listener::mixed::New("127.0.0.1:0",
                                      std::make_shared<torvane::testing::AdapterTunnel>(*a, false));
    ASSERT_TRUE(mixed.ok());
    // cut drops the file name column but keeps the newline, hence want + "\n". The pipeline hides
    // curl's exit status, so a broken transfer shows up as a different hash.
    EXPECT_EQ(torvane::testing::RunOutput("curl -sS --max-time 120 --socks5-hostname " +
                                          (*mixed)->Address() + " http://" + origin.Address() +
                                          "/ | sha256sum | cut -d' ' -f1"),
              want + "\n")
        << l.protocol;
    (*mixed)->Close();
    (*a)->Close();
  }
}

// dig to dnsmasq through the adapter's UDP session: the wire server sends the query on from a
// socket of the session and the answer comes back through it.
TEST(HysteriaAdapter, DigThroughOurWireServer) {
  for (const char* p : {"dig", "dnsmasq"})
    if (!torvane::testing::HaveProgram(p)) TORVANE_SKIP_WITHOUT_PEER() << p << " is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(
      [](uint16_t port) {
        // The name and address must agree with dig's question and the expected answer below.
        return torvane::testing::DnsmasqCommand(port, "through.hysteria.test", "10.20.30.41");
      },
      torvane::testing::Proto::UDP))
      << dnsmasq.Output();
  hy::wire_peer::Options forward;
  forward.forward_udp = true;
  WireServer srv(nullptr, forward);
  auto a = NewHysteria(Option(srv.addr.AddrPort().Port()));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  {
    // dig talks to the front's local port, and the front carries the queries through the adapter
    // to dnsmasq. The inner scope destroys the front before the adapter is closed.
    torvane::testing::UdpFront front(
        *a, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(dnsmasq.Port())));
    // Two tries of 20 s each bound the wait at about 40 s; +short leaves just the address and a
    // newline to compare.
    EXPECT_EQ(
        torvane::testing::RunOutput("dig +short +time=20 +tries=2 @127.0.0.1 -p " +
                                    std::to_string(front.Port()) + " through.hysteria.test A"),
        "10.20.30.41\n");
  }
  (*a)->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound

/*
 * Tests the VLESS server at two levels. The request checks and the packet framing run over
 * in-memory pipes, where error texts can be compared. The whole listener runs on loopback sockets
 * against the project's own outbound adapter, hand-built request bytes, a REALITY client and
 * v2ray. In the socket tests Settings supplies the configuration, New binds a port the system
 * picks, PortOf reads it back, and traffic passes through a DirectTunnel to local echo servers.
 * The tunnel's records then show which user and inbound name a connection was given. The handshake
 * timeout is process-wide state, so a test that shortens it has to put it back.
 */
#include "core/listener/vless/vless.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "core/adapter/outbound/vless.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/listener/local/local.h"
#include "core/listener/protocol/settings_cases_test.h"
#include "core/listener/vmess/v2ray_mux_test.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vless/server.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"

namespace torvane::listener::vless::vless_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;
namespace vl = transport::vless;

// The two differ only in the last digit. Settings registers the first and leaves the second
// unknown. The service test does the reverse: it registers kOtherUUID, and kUUID is the stranger.
constexpr const char* kUUID = "7c2e9a41-0b3d-4e5f-9a6b-1c2d3e4f5a6b";
constexpr const char* kOtherUUID = "7c2e9a41-0b3d-4e5f-9a6b-1c2d3e4f5a6c";

// Port 0 lets the system choose a free port, so callers must ask the listener for the real one.
// The second user's id is not UUID text and is therefore matched by its name-based UUID. With tls
// false the settings carry no certificate and have AllowInsecure on, without which New would
// refuse them.
config::VlessServer Settings(bool tls = true) {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", kUUID, ""}, {"word-user", "just a word", ""}};
  tls::testpki::SharedLeafOrClear(s, tls);
  return s;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

using torvane::testing::Target;

std::shared_ptr<outbound::Vless> Client(uint16_t port, std::string uuid, bool tls) {
  auto o = torvane::testing::LoopbackVless("vless-client", port, std::move(uuid), tls);
  // The same client opens packet connections in OurClientToOurServer, so UDP is switched on for
  // every caller.
  o.UDP = true;
  auto c = outbound::NewVless(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Uses the mapping UpdateUsers applies to its ids, so a plain word given here gives the same
// 16-byte key as that word in the user list.
std::array<uint8_t, 16> Id(std::string_view text) { return utils::UUIDMap(text).bytes; }

// A request header and payload as a client sends it.
std::string Request(std::string_view uuid, uint8_t command, std::string_view hostport,
                    std::string_view flow = "", std::string_view payload = "") {
  // Passed to the encoder only when a flow is asked for. Without one the header has no addons, its
  // length byte at offset 17 is 0 and the command sits at offset 18, which the tests that patch
  // bytes depend on.
  vl::Addons addons{std::string(flow), ""};
  vl::DstAddr dst;
  // A multiplexed request names no destination, because its frames carry their own. hostport is
  // not looked at here and may be empty.
  if (command == vl::kCommandMux) {
    dst.Mux = true;
  } else {
    auto split = net::SplitHostPort(hostport);
    EXPECT_TRUE(split.ok());
    dst = *vl::DstAddr::FromHost(split->first, static_cast<uint16_t>(std::stoi(split->second)),
                                 command == vl::kCommandUDP);
  }
  auto id = Id(uuid);
  auto r = vl::EncodeRequest(id, flow.empty() ? std::nullopt : std::optional(addons), dst,
                             Bytes(payload));
  EXPECT_TRUE(r.ok());
  std::string out(r->begin(), r->end());
  // The encoder takes its command from the destination, so an unknown one such as 7 is first
  // encoded as a TCP request and then patched. Offset 18 is 1 version byte + 16 UUID bytes + 1
  // addons length byte, which holds only while flow is empty.
  if (command != vl::kCommandTCP && command != vl::kCommandUDP && command != vl::kCommandMux)
    out[18] = static_cast<char>(command);  // the command byte of a request without addons
  return out;
}

// What a raw client gets back for bytes it sends and then half-closes: the bytes read until
// the server closes (none for a refusal) and whether the server closed rather than timed out.
std::pair<std::string, bool> Exchange(uint16_t port, const std::string& bytes) {
  // The write side is closed right after the bytes are sent, so a truncated header reaches the
  // server as an end of stream and not as a wait for more. The 5 second read deadline keeps a
  // silent server from hanging the test.
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {"", false};
  (*c)->Write(Bytes(bytes));
  (*c)->CloseWrite();
  (*c)->SetReadDeadline(After(seconds(5)));
  std::string got;
  uint8_t b[4096];
  for (;;) {
    auto r = (*c)->Read(b);
    got += torvane::testing::Text(std::span(b, r.n));
    // Bytes that arrive together with the error were already added above. Any error but a timeout
    // counts as the server having closed.
    if (r.err) {
      (*c)->Close();
      return {got, !r.err.Timeout()};
    }
  }
}

// The request reader and the service's checks, driven over an in-memory pipe: each refusal
// text, and what is served.
TEST(VlessServer, ServiceChecksEveryRequest) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  bridge::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::VLESS;
  lc.Additions = local::DefaultAdditions("DEFAULT-VLESS");
  // The service is driven without a Listener because Listener::Serve drops the error, while here
  // its text is compared. It also lets a user hold the flow "odd", which New would refuse at
  // start, so the "unknown flow" branch of NewConnection can be reached.
  Service service(*bridge::ListenerHandler::New(lc));
  // Two users with one UUID: the later owns it. Two entries of one name: the later flow.
  service.UpdateUsers({"first", "second", "vision-user", "odd-flow", "odd-flow"},
                      {kOtherUUID, kOtherUUID, "vision word", "odd word", "odd word 2"},
                      {"", "", std::string(vl::kFlowVision), "", "odd"});
  const std::string target = echo.Address();
  // Offsets in a header without addons: 0 is the version, 1 to 16 the UUID, 17 the addons length,
  // 18 the command, 19 and 20 the port, 21 the address type, and 22 the first address byte. The
  // edits below rely on them.
  std::string bad_version = Request(kUUID, 1, target);
  // kUUID is not registered with this service, so getting the version error also shows that the
  // version is checked before the user is looked up.
  bad_version[0] = 1;
  std::string bad_addons = Request(kOtherUUID, 1, target);
  // Announces two bytes of addons, which the next line puts in front of the command. 0x0a is a
  // protobuf tag for field 1 with a length, and 0x7f claims 127 bytes where none are left.
  bad_addons[17] = 2;
  bad_addons.insert(18, "\x0a\x7f");  // a field longer than the addons
  std::string bad_atyp = Request(kOtherUUID, 1, target);
  bad_atyp[21] = 9;
  // "x" is not an IP address, so it is encoded as a domain name, and offset 22 holds the name's
  // length. Changing that 1 to 0 makes the name empty.
  std::string empty_name = Request(kOtherUUID, 1, "x:80");
  empty_name[22] = 0;
  struct Case {
    std::string what;
    std::string bytes;
    // Matched as a part of the error text, so a case need not spell out a prefix or suffix.
    std::string error;  // empty: served (an echo of "ping")
    // Left empty, the tunnel's record is not checked for that case.
    std::string user = "";
  };
  // A request without a flow is served even for the Vision user, since NewConnection compares
  // flows only when the client names one. The mux frame reads as length 4, session 1, status 9,
  // option 0; its explicit size of 6 keeps the zero bytes that would otherwise end the string. The
  // truncated header stops at 20 bytes, halfway through the port.
  const std::vector<Case> cases = {
      {"served, later owner of the UUID", Request(kOtherUUID, 1, target, "", "ping"), "", "second"},
      {"name-based UUID, vision user without flow", Request("vision word", 1, target, "", "ping"),
       "", "vision-user"},
      {"version 1", bad_version, "unknown version: 1"},
      {"unknown UUID", Request(kUUID, 1, target), std::string("unknown UUID: ") + kUUID},
      {"flow asked of a user without", Request(kOtherUUID, 1, target, vl::kFlowVision),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"other flow", Request("vision word", 1, target, "other"),
       "flow mismatch: expected xtls-rprx-vision, but got other"},
      {"unknown flow of the user", Request("odd word 2", 1, target, "odd"), "unknown flow: odd"},
      {"vision without TLS beneath", Request("vision word", 1, target, vl::kFlowVision),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" "
       "is empty"},
      {"unknown command", Request(kOtherUUID, 7, target), "unknown command: 7"},
      {"multiplexed session with a frame of unknown status",
       Request(kOtherUUID, vl::kCommandMux, "", "", std::string("\0\4\0\1\x09\0", 6)),
       "mux: invalid frame: unknown status 9"},
      {"malformed addons", bad_addons, "vless: malformed addons"},
      {"unknown address type", bad_atyp, "vless: invalid destination address"},
      {"empty name", empty_name, "vless: invalid destination address"},
      {"truncated header", Request(kOtherUUID, 1, target).substr(0, 20), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service reads from a and the client thread plays the peer on b. They need separate
    // threads because NewConnection blocks until the request is refused or the relay is over.
    auto [a, b] = net::deadline::Pipe();
    // A refused client closes after its bytes (a truncated header then ends in the end of
    // the stream); that nothing is sent back is checked over TCP below.
    std::thread client([&, b = b] {
      b->Write(Bytes(c.bytes));
      // A served client must read its echo before it closes, since its close is what ends the
      // relay and lets NewConnection return.
      if (c.error.empty()) {
        b->SetReadDeadline(After(seconds(5)));
        // Two response bytes, version 0 and addons length 0, come before the four echoed ones.
        uint8_t buf[6];
        EXPECT_FALSE(net::ReadFull(*b, buf).err);
        EXPECT_EQ(torvane::testing::Text(buf), std::string("\0\0ping", 6));
      }
      b->Close();
    });
    bridge::InboundContext m{"vless", {net::IP::V4(127, 0, 0, 1), "", 1}, {}};
    Error e = service.NewConnection(bridge::WithAdditions(Background(), lc.Additions), a, m);
    if (c.error.empty())
      EXPECT_FALSE(e) << e.Text();
    else
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
    // The service leaves closing to its caller. After a refusal some request bytes may be unread,
    // and closing this end before the join releases a client still blocked in its write.
    a->Close();
    client.join();
    if (!c.user.empty()) {
      // The tunnel is shared by all the cases, so its records pile up. NewConnection has already
      // returned, which makes the last record the one of this case.
      auto records = tunnel->WaitRecords(1);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().InUser, c.user);
    }
  }
}

// The server's packet stream: the first frame back carries the response bytes, later ones do
// not; a packet too long for the reader's buffer is dropped whole and the next one read; a
// domain destination is reported as such.
TEST(VlessServer, PacketFraming) {
  auto [a, b] = net::deadline::Pipe();
  auto stream = std::make_shared<vl::ServerConn>(a);
  // The destination comes from the request header and is fixed for the life of the stream. The
  // frames carry no address, so ReadFrom below reports this one as the source of each packet.
  vl::ServerPacketConn pc(stream, *vl::DstAddr::FromHost("dns.example", 53, true));
  EXPECT_EQ(pc.Destination().String(), "dns.example:53");
  std::thread writer([b = b] {
    std::string in;
    // Each frame is a big-endian two-byte length and then the payload, so 300 goes out as 0x01
    // 0x2C. The filler letter follows from the size: 3 gives 'd', 300 gives 'o' and 2 gives 'c',
    // so a packet cut short or left over would show in the text.
    for (size_t n : {3u, 300u, 2u}) {
      in += static_cast<char>(n >> 8);
      in += static_cast<char>(n);
      in += std::string(n, static_cast<char>('a' + n % 26));
    }
    b->Write(Bytes(in));
  });
  // Holds the 3-byte and 2-byte packets but not the 300-byte one between them.
  uint8_t buf[100];
  net::Addr from;
  auto r = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(torvane::testing::Text(std::span(buf, r.n)), "ddd");
  EXPECT_EQ(from.String(), "dns.example:53");
  r = pc.ReadFrom(buf, from);  // the 300-byte packet is skipped
  ASSERT_FALSE(r.err);
  EXPECT_EQ(torvane::testing::Text(std::span(buf, r.n)), "cc");
  writer.join();

  std::thread reader([b = b] {
    // 13 bytes: 2 of response, then 2 + 3 for "abc" and 2 + 4 for "wxyz". The second frame having
    // no response bytes is what makes the count fit.
    uint8_t got[13];
    b->SetReadDeadline(After(seconds(5)));
    EXPECT_FALSE(net::ReadFull(*b, got).err);
    // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
    // and "abc" would become part of it. The explicit size keeps the zero bytes.
    EXPECT_EQ(torvane::testing::Text(got), std::string("\0\0\0\x03"
                                                       "abc\0\x04wxyz",
                                                       13));
  });
  EXPECT_FALSE(pc.WriteTo(Bytes("abc"), {}).err);
  EXPECT_FALSE(pc.WriteTo(Bytes("wxyz"), {}).err);
  reader.join();
  // The two-byte length can express at most 65535, so a payload of 70000 bytes has no valid frame
  // and must be refused.
  EXPECT_TRUE(Is(pc.WriteTo(std::vector<uint8_t>(70000), {}).err, vl::ErrPacketTooLong));
  pc.Close();
}

void ExpectTcpEcho(outbound::Vless& client, const torvane::testing::Server& echo) {
  torvane::testing::ExpectTcpEchoThrough(client, echo.Address(), 300000, 13);
}

// Our adapter to our server, plain (allow-insecure) and over TLS: streams, UDP, a target that
// speaks first (the adapter's connection asks for its header to be sent before any payload),
// the user's name on the metadata; a wrong UUID gets nothing back.
TEST(VlessServer, OurClientToOurServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // Sends without waiting for input, so the client has nothing to answer until its own header has
  // gone out and the server has dialled this target.
  torvane::testing::Server banner([](net::ConnPtr c) {
    c->Write(Bytes("220 hello\r\n"));
    c->Close();
  });
  torvane::testing::UdpEcho udp;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto l = New(Settings(tls), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    // Runs once as a user with a real UUID and once as the one known by a word. The temporary
    // client lives until the end of the full expression, so it outlasts the echo.
    for (const char* id : {kUUID, "just a word"}) ExpectTcpEcho(*Client(PortOf(*l), id, tls), echo);
    auto client = Client(PortOf(*l), kUUID, tls);

    auto first = client->DialContext(Background(), Target(banner.Address()));
    ASSERT_TRUE(first.ok());
    // The connection reports true until its header is sent. The empty write sends the header
    // alone; without it the server would go on waiting for a request, and the banner would never
    // come.
    EXPECT_EQ((*first)->NeedHandshake(), std::optional<bool>(true));
    ASSERT_FALSE((*first)->Write({}).err);  // what the tunnel does for such a connection
    EXPECT_EQ((*first)->NeedHandshake(), std::optional<bool>(false));
    uint8_t line[11];
    (*first)->SetReadDeadline(After(seconds(5)));
    EXPECT_FALSE(net::ReadFull(**first, line).err);
    EXPECT_EQ(torvane::testing::Text(line), "220 hello\r\n");
    (*first)->Close();

    auto pc = client->ListenPacketContext(Background(),
                                          Target(udp.Address().String(), constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(After(seconds(5)));
    std::vector<uint8_t> buf(20000);
    // The sizes give different letters, 'b', 'w' and 's', so a late answer to an earlier packet
    // cannot pass for the current one.
    for (size_t n : {1, 1400, 8000}) {
      std::string text(n, static_cast<char>('a' + n % 26));
      ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text() << " for " << n;
      EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), text);
      EXPECT_EQ(from.AddrPort(), udp.Address());
    }
    (*pc)->Close();

    auto records = tunnel->WaitRecords(1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().InName, "DEFAULT-VLESS");
    EXPECT_EQ(records.front().Type, constant::Type::VLESS);
    EXPECT_EQ(records.back().InUser, "alice");
    // Asking for zero records returns what is there without waiting. This is the baseline for
    // showing that the refused client below never reached the tunnel.
    const size_t before = tunnel->WaitRecords(0).size();

    auto wrong = Client(PortOf(*l), kOtherUUID, tls);
    torvane::testing::ExpectRefusedThrough(*wrong, echo.Address());
    EXPECT_EQ(tunnel->WaitRecords(0).size(), before);
    (*l)->Close();
  }
}

// REALITY in place of TLS: a REALITY client with the server's public key reaches the VLESS
// service behind it; the codec's own client carries a stream and the user is recorded.
TEST(VlessServer, OverReality) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  tls::RealityConfig client;
  // With no certificate and AllowInsecure turned off, the REALITY private key is the only thing
  // that lets New accept these settings.
  config::VlessServer s = Settings(false);
  s.AllowInsecure = false;
  {
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    ASSERT_NE(p, nullptr);
    uint8_t priv[32];
    // Goes in as the buffer size and comes back as the key length. Both X25519 keys are 32 bytes,
    // so the second call can reuse it.
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(p, priv, &n);
    EVP_PKEY_get_raw_public_key(p, client.PublicKey.data(), &n);
    EVP_PKEY_free(p);
    // 32 bytes encode to 44 characters and a terminating zero, which fits.
    unsigned char b64[64] = {0};
    EVP_EncodeBlock(b64, priv, 32);
    std::string key = reinterpret_cast<char*>(b64);
    // Turns standard base64 into the URL alphabet, and the next line drops the padding. 32 bytes
    // leave a remainder of 2 when divided by 3, so there is exactly one '=' to find and the key
    // ends up 43 characters long.
    for (char& ch : key) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    key.erase(key.find('='));
    s.RealityConfig.PrivateKey = key;
  }
  s.RealityConfig.Dest = echo.Address();
  s.RealityConfig.ShortID = {""};
  // Has to contain the name the client asks for in GetRealityConn below.
  s.RealityConfig.ServerNames = {"localhost"};
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(*l)));
  ASSERT_TRUE(raw.ok());
  auto secured = tls::GetRealityConn(Background(), *raw, "localhost", client,
                                     tls::GetFingerprint("chrome").first);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  auto split = net::SplitHostPort(echo.Address());
  ASSERT_TRUE(split.ok());
  auto dst =
      vl::DstAddr::FromHost(split->first, static_cast<uint16_t>(std::stoi(split->second)), false);
  vl::Conn c(*secured, Id(kUUID), std::nullopt, *dst);
  c.SetDeadline(After(seconds(10)));
  ASSERT_FALSE(c.Write(Bytes("over reality")).err);
  // Exactly the 12 characters of the payload: vl::Conn takes the server's two response bytes off
  // before handing out data.
  uint8_t got[12];
  EXPECT_FALSE(net::ReadFull(c, got).err);
  EXPECT_EQ(torvane::testing::Text(got), "over reality");
  c.Close();
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().InUser, "alice");
  (*l)->Close();
}

TEST(VlessServer, ConstructionRefusalsAndText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  using Case = protocol::SettingsCase<config::VlessServer>;
  const std::string disallow =
      "disallow using Vless without any certificates/reality/decryption/allow-insecure config";
  // Each case names a change to Settings(false) and the error expected from New, where an empty
  // text means the listener starts. The base has AllowInsecure on, so the cases about what counts
  // as secured switch it off first.
  const std::vector<Case> cases = {
      {"plain", [](auto& s) { s.AllowInsecure = false; }, disallow},
      {"decryption none is no layer",
       [](auto& s) {
         // "none" leaves decryption_ empty, so it does not count as security and the refusal is
         // the same as with no setting.
         s.AllowInsecure = false;
         s.Decryption = "none";
       },
       disallow},
      {"allow-insecure", [](auto&) {}, ""},
      {"vision user", [](auto& s) { s.Users[0].Flow = "xtls-rprx-vision"; }, ""},
      {"unknown flow", [](auto& s) { s.Users[1].Flow = "rot13"; }, "unknown flow: rot13"},
      {"decryption without keys",
       [](auto& s) { s.Decryption = "mlkem768x25519plus.native.600s.secret"; },
       "failed to use decryption: empty nfsSKeysBytes"},
      {"decryption is enough without a certificate",
       [](auto& s) {
         // There is no certificate or REALITY key either, so New accepts this only because
         // decryption_ is set.
         s.AllowInsecure = false;
         s.Decryption =
             "mlkem768x25519plus.native.600s.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
       },
       ""},
      {"ws front", [](auto& s) { s.WsPath = "/ws"; }, ""},
      {"ws-path without its slash", [](auto& s) { s.WsPath = "ws"; },
       "ws-path \"ws\" must begin with \"/\""},
      {"grpc", [](auto& s) { s.GrpcServiceName = "g"; }, ""},
      {"xhttp mode in capitals", [](auto& s) { s.XHTTPConfig.Mode = "Packet-Up"; },
       "unsupported xhttp mode"},
      {"xhttp", [](auto& s) { s.XHTTPConfig.Path = "/x"; }, ""},
      {"xhttp bad padding range",
       [](auto& s) {
         // A path, host or mode is what makes New build the XHTTP handler. With none of them set
         // the padding range would not be looked at.
         s.XHTTPConfig.Path = "/x";
         s.XHTTPConfig.XPaddingBytes = "9-3";
       },
       "invalid x-padding-bytes: invalid range: 9-3"},
      {"xhttp payload placement nobody reads",
       [](auto& s) {
         // The mode does two things here: it passes the mode check in New and it causes the
         // handler that validates the placement to be built.
         s.XHTTPConfig.Mode = "packet-up";
         s.XHTTPConfig.UplinkDataPlacement = "sideways";
       },
       "invalid uplink-data-placement: sideways"},
      {"reality with a certificate",
       [](auto& s) {
         s.AllowInsecure = false;
         // The certificate pair and the REALITY key would each satisfy New's check for a secured
         // listener. The refusal of having both comes later, in the listening step.
         s.Certificate = Settings().Certificate;
         s.PrivateKey = Settings().PrivateKey;
         s.RealityConfig.PrivateKey = "uG9Bm0g7WyyZ3A9aUPg7oOSf4GBnrg3pOzE2dJw5MHT";
         s.RealityConfig.Dest = "127.0.0.1:1";
         s.RealityConfig.ShortID = {""};
         s.RealityConfig.ServerNames = {"localhost"};
       },
       "certificate is unavailable in reality"},
      {"bad listen", [](auto& s) { s.Listen = "127.0.0.1:99999"; }, "?"},
  };
  protocol::ExpectSettingsCases(cases, Settings(false),
                                [&](const config::VlessServer& s) { return New(s, tunnel); });
  // Two addresses joined by a comma: two sockets, reported in that order.
  config::VlessServer two = Settings();
  two.Listen = "127.0.0.1:0,127.0.0.2:0";
  auto l = New(two, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_EQ((*l)->AddrList()[1].AddrPort().Addr().String(), "127.0.0.2");
  // Config reports the settings as they were given, with port 0, and not the ports that were
  // bound. Those come from AddrList.
  EXPECT_EQ((*l)->Config(), two.String());
  (*l)->Close();

  auto j = ParseJson(Settings(false).String());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["Users"][1]["UUID"], "just a word");
  EXPECT_EQ((*j)["Users"][0]["Flow"], "");
  EXPECT_EQ((*j)["AllowInsecure"], true);
  // Counts the fields of the serialised XHTTP settings, so adding or dropping one makes this fail
  // until the number is changed.
  EXPECT_EQ((*j)["XHTTPConfig"].size(), 21u);
  EXPECT_EQ((*j)["mux-option"]["brutal"]["enabled"], false);
}

// The "vless" kind of the "listeners" list: required keys, equality by record, Listen.
TEST(VlessServer, ListenerKind) {
  // The YAML result is dereferenced unchecked, so the texts given here must be well-formed YAML.
  // Only ParseListener is expected to refuse.
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  EXPECT_FALSE(parse("{type: vless, name: v, port: 0}").ok());  // no users
  EXPECT_FALSE(parse("{type: vless, name: v, port: 0, users: [{username: a}]}").ok());
  const std::string users =
      "[{username: a, uuid: " + std::string(kUUID) + "}, {username: b, uuid: word}]";
  // The two texts hold the same keys in a different order, and their parsed configurations must
  // compare equal.
  auto v1 = parse("{type: vless, name: v, listen: 127.0.0.1, port: 0, users: " + users + "}");
  auto v2 = parse("{users: " + users + ", port: 0, listen: 127.0.0.1, name: v, type: vless}");
  ASSERT_TRUE(v1.ok() && v2.ok()) << (v1.ok() ? v2.error().Text() : v1.error().Text());
  EXPECT_TRUE((*v1)->Config()->Equal(*(*v2)->Config()));
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Parsing accepts a listener without any security. The refusal comes only when Listen builds the
  // server.
  EXPECT_EQ((*v1)->Listen(tunnel).Text(),
            "disallow using Vless without any "
            "certificates/reality/decryption/allow-insecure config");
  // The xhttp-config here sets neither path, host nor mode, so no HTTP front is put on the socket.
  // That is why the plain VLESS client further down can still talk to it.
  auto insecure = parse(
      "{type: vless, name: v, listen: 127.0.0.1, port: 0, allow-insecure: true, "
      "xhttp-config: {no-sse-header: true}, users: " +
      users + "}");
  ASSERT_TRUE(insecure.ok()) << insecure.error().Text();
  EXPECT_FALSE((*insecure)->Config()->Equal(*(*v1)->Config()));
  // The address is empty until Listen has bound a socket.
  EXPECT_EQ((*insecure)->Address(), "");
  EXPECT_FALSE((*insecure)->Close());  // never listened: nothing to do
  ASSERT_FALSE((*insecure)->Listen(tunnel));
  EXPECT_NE((*insecure)->Address().find("127.0.0.1:"), std::string::npos);
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // The configured port is 0, so the bound one is taken from the text after the last colon of the
  // address.
  const uint16_t port = static_cast<uint16_t>(
      std::stoi((*insecure)->Address().substr((*insecure)->Address().rfind(':') + 1)));
  ExpectTcpEcho(*Client(port, "word", false), echo);
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  // The name from the configuration takes the place of "DEFAULT-VLESS", which is used when New
  // gets no additions.
  EXPECT_EQ(records.front().InName, "v");
  EXPECT_EQ(records.front().InUser, "b");
  EXPECT_FALSE((*insecure)->Close());
  // A Vision user is accepted on a plain listener. The TLS layer the flow needs is looked for on
  // each connection, and a request that asks for the flow without one fails in NewConnection.
  auto vision = parse(
      "{type: vless, name: v, listen: 127.0.0.1, port: 0, allow-insecure: true, users: "
      "[{uuid: " +
      std::string(kUUID) + ", flow: xtls-rprx-vision}]}");
  ASSERT_TRUE(vision.ok());
  EXPECT_FALSE((*vision)->Listen(tunnel));
  EXPECT_FALSE((*vision)->Close());
}

// Raw hostile clients on plain TCP: garbage, truncated and wrong headers all get no byte and
// are closed; two thousand half-sent headers are held until the header deadline (shortened
// here) and then closed, and a good request among them is still served.
TEST(VlessServer, HostileClientsOnPlainTCP) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(false), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const uint16_t port = PortOf(*l);
  const std::string good = Request(kUUID, 1, echo.Address(), "", "ping");
  std::string addons_overrun = good;
  addons_overrun[17] = static_cast<char>(0xFF);  // 255 bytes of addons announced, then garbage
  // The first two are refused at the version byte, since 'x' and 'G' are not 0. The 17-byte cut
  // ends just before the addons length, and the 25-byte cut one byte short of a 26-byte IPv4
  // header. The last is well formed but names an unknown user.
  for (const std::string& junk :
       {std::string(300, 'x'), std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), good.substr(0, 17),
        good.substr(0, 25), addons_overrun + std::string(300, '\x0a'),
        Request(kOtherUUID, 1, echo.Address(), "", "ping")}) {
    auto [got, closed] = Exchange(port, junk);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed);
  }
  // Shortened only now, after the exchanges above. The service reads the value anew for each
  // connection, so the running listener picks it up.
  SetHandshakeTimeout(seconds(2));
  // Keeps the client ends alive, so that any close seen later was made by the server.
  std::vector<net::ConnPtr> idle;
  for (int i = 0; i < 2000; ++i) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    (*c)->Write(Bytes(good.substr(0, 1 + i % 25)));  // never the whole header
    idle.push_back(*c);
  }
  // Sent while the idle clients are still open, to show that waiting for their headers does not
  // hold up a complete request.
  auto [got, closed] = Exchange(port, good);
  EXPECT_EQ(got, std::string("\0\0ping", 6));
  EXPECT_TRUE(closed);
  // The tunnel is new in this test, so a single record means that none of the junk or half-sent
  // requests got past the service.
  EXPECT_EQ(tunnel->WaitRecords(1).size(), 1u);
  // Every held client is closed by the server at its deadline, without a byte.
  size_t closed_by_server = 0;
  for (auto& i : idle) {
    // Far longer than the 2 second handshake time, so a timeout here means the server did not
    // close the connection.
    i->SetReadDeadline(After(seconds(30)));
    uint8_t b[8];
    auto r = i->Read(b);
    if (r.n == 0 && r.err && !r.err.Timeout()) ++closed_by_server;
    i->Close();
  }
  EXPECT_EQ(closed_by_server, idle.size());
  // The value is process-wide, and tests that run later would otherwise keep the 2 second limit.
  SetHandshakeTimeout(kHandshakeTimeout);
  (*l)->Close();
}

// v2ray's VLESS outbound behind its SOCKS inbound, to our server over TCP and TLS: a stream of
// 100 kB, an HTTP fetch by curl, a UDP round trip; a wrong UUID is refused.
TEST(VlessServer, FromV2rayOutbound) {
  if (!torvane::testing::HaveProgram("v2ray"))
    TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::Server http([](net::ConnPtr conn) {
    uint8_t buf[4096];
    conn->Read(buf);
    conn->Write(
        Bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfrom-vless"));
    conn->Close();
  });
  torvane::testing::UdpEcho udp;
  struct Case {
    bool tls;
    std::string id;
    bool served;
  };
  // v2ray is given the name-based UUID written out as text, while our settings hold the words
  // themselves. Being served shows that UpdateUsers derives the same id.
  for (const Case& c :
       {Case{false, kUUID, true}, Case{true, kUUID, true},
        Case{true, utils::UUIDMap("just a word").String(), true}, Case{true, kOtherUUID, false}}) {
    SCOPED_TRACE(std::string(c.tls ? "tls " : "plain ") + c.id);
    auto l = New(Settings(c.tls), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    // The tunnel is shared by the four cases, so the records of this one start at this index.
    const size_t before = tunnel->WaitRecords(0).size();
    torvane::testing::Peer peer("v2ray");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string stream =
          c.tls
              ? R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})"
              : R"({"network":"tcp"})";
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],"outbounds":[{"protocol":"vless","settings":)"
              R"({"vnext":[{"address":"127.0.0.1","port":)" +
              std::to_string(PortOf(*l)) + R"(,"users":[{"id":")" + c.id +
              R"(","encryption":"none"}]}]},"streamSettings":)" + stream + "}]}");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(conn.ok());
    (*conn)->SetDeadline(After(seconds(10)));
    auto target = transport::socks5::ParseAddr(echo.Address());
    // Succeeds for the unknown UUID too: v2ray answers the SOCKS request without waiting to learn
    // whether our server accepts the user. The refusal shows only in the read below.
    ASSERT_TRUE(
        transport::socks5::ClientHandshake(**conn, target, transport::socks5::kCmdConnect, nullptr)
            .ok());
    std::string text(100000, 'V');
    // Sent from another task while this one reads. With an echo, writing all 100000 bytes first
    // could leave both sides waiting on full buffers.
    auto sent = std::async(std::launch::async, [&] { return (*conn)->Write(Bytes(text)).err; });
    std::vector<uint8_t> got(text.size());
    const bool read_ok = !net::ReadFull(**conn, got).err;
    (*conn)->Close();
    // The connection is closed first so that a write still blocked on it can end. Its result is
    // not used, since the bytes read back decide the outcome.
    sent.get();
    if (!c.served) {
      EXPECT_FALSE(read_ok);
      EXPECT_EQ(tunnel->WaitRecords(0).size(), before);
      (*l)->Close();
      continue;
    }
    EXPECT_TRUE(read_ok);
    EXPECT_EQ(torvane::testing::Text(got), text);

    if (torvane::testing::HaveProgram("curl")) {
      auto out = torvane::testing::Run(
          "curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(peer.Port()) +
          " http://" + http.Address() + "/");
      EXPECT_EQ(out.out, "from-vless");
    }

    // UDP through v2ray's SOCKS5 UDP relay: it opens a VLESS command-2 stream to our server.
    auto ctrl = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(ctrl.ok());
    (*ctrl)->SetDeadline(After(seconds(10)));
    // The all-zero address says that the client does not yet know where it will send from, as its
    // UDP socket is opened only afterwards. A SOCKS5 association lasts as long as its TCP
    // connection, so ctrl stays open until the round trip is done.
    auto relay =
        transport::socks5::ClientHandshake(**ctrl, transport::socks5::ParseAddr("0.0.0.0:0"),
                                           transport::socks5::kCmdUDPAssociate, nullptr);
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    (*pc)->SetReadDeadline(After(seconds(10)));
    const auto relay_addr = relay->UDPAddr();
    auto dest = transport::socks5::ParseAddr(udp.Address().String());
    // The SOCKS5 UDP header is two reserved bytes and a fragment number of 0, followed by the
    // destination and the payload. The explicit size of 3 keeps the zero bytes.
    std::string datagram = std::string("\0\0\0", 3) +
                           std::string(dest.bytes().begin(), dest.bytes().end()) + "udp-ping";
    bool echoed = false;
    // A datagram may be lost, so it is sent up to three times before the test gives up.
    for (int attempt = 0; attempt < 3 && !echoed; ++attempt) {
      ASSERT_FALSE((*pc)->WriteTo(Bytes(datagram), relay_addr).err);
      uint8_t buf[2048];
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      if (r.err) continue;
      const std::string back = torvane::testing::Text(std::span(buf, r.n));
      // The answer comes back with a SOCKS5 header of its own in front, so only the last 8 bytes,
      // the length of "udp-ping", are compared.
      echoed = back.size() >= 8 && back.substr(back.size() - 8) == "udp-ping";
    }
    EXPECT_TRUE(echoed);
    (*pc)->Close();
    (*ctrl)->Close();
    auto records = tunnel->WaitRecords(before + 3);
    ASSERT_GE(records.size(), before + 3);
    // The first new record is the 100 kB stream, which was finished before the fetch and the UDP
    // exchange began.
    EXPECT_EQ(records[before].InUser, c.id == kUUID ? "alice" : "word-user");
    bool saw_udp = false;
    for (size_t i = before; i < records.size(); ++i)
      saw_udp = saw_udp || records[i].NetWork == constant::NetWork::UDP;
    EXPECT_TRUE(saw_udp);
    (*l)->Close();
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// v2ray's VLESS outbound with its multiplexing on (command 3), plain and over TLS: TCP and UDP
// sub-streams.
TEST(VlessServer, FromV2rayOutboundWithMux) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Taken before any listener or peer exists, so that the check at the end can tell whether the
  // sessions' tasks have all finished.
  const size_t tasks_before = GetTaskStats().running;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto l = New(Settings(tls), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    const std::string stream =
        tls ? R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})"
            : R"({"network":"tcp"})";
    testing_mux::ExpectV2rayMux(
        R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(PortOf(*l)) + R"(,"users":[{"id":")" + kUUID +
            R"(","encryption":"none"}]}]},"streamSettings":)" + stream + "}",
        tunnel);
    // A skip inside the helper returns only from the helper, so this test has to notice it and
    // leave as well.
    if (::testing::Test::IsSkipped()) return;  // a peer program is missing
    auto records = tunnel->WaitRecords(1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().InUser, "alice");
    (*l)->Close();
  }
  testing_mux::WaitTasksBackTo(tasks_before, tunnel);
}

// XUDP (the default) and the packet-address encoding, our adapter to our server: one UDP
// session reaches several servers.
TEST(VlessServer, XudpAndPacketAddr) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  const size_t tasks_before = GetTaskStats().running;
  auto l = New(Settings(false), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // Both encodings go to one listener, which has no setting for either: the server follows what
  // the client sends.
  for (const char* encoding : {"", "packetaddr"}) {
    SCOPED_TRACE(std::string("packet-encoding ") + encoding);
    outbound::VlessOption o;
    o.Name = "vless-udp";
    o.Server = "127.0.0.1";
    o.Port = PortOf(*l);
    o.UUID = kUUID;
    o.UDP = true;
    o.PacketEncoding = encoding;
    auto client = outbound::NewVless(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // This address only opens the session. The packets sent through it afterwards name their own
    // servers.
    auto pc = (*client)->ListenPacketContext(Background(), [] {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      EXPECT_FALSE(m->SetRemoteAddress("127.0.0.1:9"));
      return m;
    }());
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    testing_mux::ExpectUdpToSeveralServers(*pc);
  }
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().InUser, "alice");
  (*l)->Close();
  // Run after the listener is closed, so a UDP session that outlived its client would show up as a
  // task still running.
  testing_mux::WaitTasksBackTo(tasks_before, tunnel);
}

}  // namespace
}  // namespace torvane::listener::vless::vless_test

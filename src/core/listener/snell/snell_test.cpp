/*
 * Runs the Snell server over loopback TCP and checks what comes back to the client and what
 * metadata reaches the tunnel. Most tests start a listener with New on a free port, then talk to
 * it through the real outbound client or through a raw stream whose request bytes are written by
 * hand. DirectTunnel keeps a record per request, so tests can compare source ports, users and
 * destinations. Protocol versions that New refuses are driven through ServeStream on a plain test
 * server. The request wait is one value for the whole process, so the test that shortens it sets
 * it back.
 */
#include "core/listener/snell/snell.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "core/adapter/outbound/snell.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/dns/dnsmasq_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/kind/protocols.h"
#include "core/listener/mixed/mixed.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"
#include "testing/wait.h"

namespace torvane::listener::snell::snell_test {
namespace {

namespace t = torvane::testing;
namespace outbound = adapter::outbound;
namespace sn = transport::snell;
using t::Bytes;

const std::string kPsk = "snell-test-psk";

// Port 0 lets the system choose a free port, so listeners cannot collide; PortOf reads the chosen
// one back. UDP is set here because Config leaves it off by default.
snell::Config Settings(int64_t version = 4) {
  snell::Config c;
  c.Listen = "127.0.0.1:0";
  c.Psk = kPsk;
  c.Version = version;
  c.UDP = true;
  return c;
}

// Takes the first bound address, which is enough for the single address in Settings. The list must
// not be empty, as front() has no check.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// Builds the real outbound client for a server on loopback. A refused option set fails the test
// and gives a null pointer; the failure is an EXPECT because gtest's ASSERT macros return without
// a value and so cannot be used in a function that returns one.
std::shared_ptr<outbound::Snell> Client(uint16_t port, int version, bool reuse = false,
                                        bool udp = false, std::string obfs_opts = "") {
  outbound::SnellOption o;
  o.Name = "snell-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = kPsk;
  o.Version = version;
  o.Reuse = reuse;
  o.UDP = udp;
  // The options are YAML text, for example "{mode: http, host: cdn.example.com}". The parse result
  // is dereferenced directly, so the text must be valid; an empty string leaves the options unset.
  if (!obfs_opts.empty()) o.ObfsOpts = *yaml::Parse(obfs_opts);
  auto c = outbound::NewSnell(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// One request through the client: text out, the client's end of upload, the echo read to the
// end of the download, closed (a pooled connection goes back to the pool then).
void EchoOnce(outbound::Snell& client, const std::string& address, const std::string& text) {
  // An ASSERT that fails in this helper returns from the helper alone; the calling test carries on
  // with its next statement.
  auto c = client.DialContext(Background(), t::Target(address));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes(text)).err);
  // The upload must end before the download is read to its end. On a reusable connect the server
  // keeps the connection only after it has read this end mark: otherwise EndedCleanly stays false
  // and the next request would need a new connection.
  ASSERT_FALSE(net::CloseWrite(*c));
  EXPECT_EQ(t::ReadAll(**c, std::chrono::seconds(20)), text);
  (*c)->Close();
}

// A raw version 4 client stream to the server.
sn::SnellPtr RawClient(uint16_t port, int version = 4) {
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  (*c)->SetDeadline(After(std::chrono::seconds(20)));
  // The deadline was set on the TCP connection before it is wrapped here, so one limit of 20
  // seconds from the dial covers all the reads and writes of the test. Callers write the request
  // bytes themselves.
  return sn::ClientStreamConn(*c, Bytes(kPsk), version);
}

// Reads from the raw stream (no reply parsing) until it ends; what came.
std::string ReadRaw(sn::Snell& s) { return t::ReadAll(*s.Stream(), std::chrono::seconds(20)); }

TEST(SnellServer, SettingsChecksAndText) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  struct Case {
    std::function<void(snell::Config&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& c) { c.Version = 3; }, "snell inbound version 3 is not supported"},
      {[](auto& c) { c.Version = 6; }, "snell inbound version 6 is not supported"},
      {[](auto& c) { c.Psk.clear(); }, "snell inbound requires psk"},
      {[](auto& c) { c.ObfsMode = "websocket"; }, "snell inbound obfs mode error: websocket"},
      {[](auto& c) { c.Listen = "127.0.0.1:0,256.1.1.1:0"; }, "256.1.1.1"},
  };
  for (const auto& c : cases) {
    auto s = Settings();
    c.change(s);
    auto l = New(s, tunnel);
    ASSERT_FALSE(l.ok()) << c.error;
    // A substring is enough, since the listen failure has to name the bad address but its
    // remaining wording is not fixed here.
    EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
  }

  // Version 0 serves as 4; spaces and an empty part in the address list.
  auto s = Settings(0);
  // SplitListen cuts this at the commas into three parts, trims them and drops the blank middle
  // one, which leaves two listeners. The same address can appear twice because port 0 gives each
  // socket its own port.
  s.Listen = " 127.0.0.1:0 , ,127.0.0.1:0 ";
  s.ObfsMode = "http";
  s.ObfsHost = "cdn.example.com";
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  // The text is made from the settings after New has filled in the default, so Version reads 4
  // although 0 went in. Listen keeps its spaces and empty part, because splitting does not change
  // the stored string.
  EXPECT_EQ((*l)->Config(),
            R"({"Listen":" 127.0.0.1:0 , ,127.0.0.1:0 ","Psk":"snell-test-psk","Version":4,)"
            R"("UDP":true,"ObfsMode":"http","ObfsHost":"cdn.example.com"})");
  (*l)->Close();
}

TEST(SnellServer, InboundKind) {
  auto make = [](const std::string& text) { return kind::SnellKind().make(*yaml::Parse(text)); };
  auto refused = make("{name: s, type: snell, listen: 127.0.0.1, port: 0, psk: k, version: 3}");
  ASSERT_FALSE(refused.ok());
  // The refusal comes from make itself, before Listen is called, so a bad entry never opens a
  // socket.
  EXPECT_EQ(refused.error().Text(), "snell inbound version 3 is not supported");

  auto in = make("{name: s, type: snell, listen: 127.0.0.1, port: 0, psk: " + kPsk + "}");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  auto same =
      make("{name: s, type: snell, listen: 127.0.0.1, port: 0, psk: " + kPsk + ", version: 4}");
  ASSERT_TRUE(same.ok());
  // The missing version was written as 4 into the record.
  EXPECT_TRUE((*in)->Config()->Equal(*(*same)->Config()));
  auto tunnel = std::make_shared<t::DirectTunnel>();
  ASSERT_FALSE((*in)->Listen(tunnel));
  uint16_t port = static_cast<uint16_t>(std::stoi((*in)->Address().substr(10)));
  // UDP is on unless the entry switches it off.
  t::UdpEcho udp;
  auto client = Client(port, 4, false, true);
  t::ExpectUdpEchoThrough(*client, udp, {"kind udp"});
  (*in)->Close();
}

// Connect and reusable connect for versions 4 and 5: the reused requests share one TCP
// connection, a plain connect has one each, and the mixed port's curl gets its page.
TEST(SnellServer, ConnectAndReuse) {
  t::Server echo(t::ServeEcho);
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto tunnel = std::make_shared<t::DirectTunnel>();
    auto l = New(Settings(version), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    for (bool reuse : {true, false}) {
      SCOPED_TRACE(reuse);
      // The tunnel is shared by both passes of the loop, so the count so far marks where this pass
      // begins: 0 for the reusable client, 4 for the plain one.
      const size_t before = tunnel->WaitRecords(0).size();
      auto client = Client(PortOf(*l), version, reuse);
      // A client set to version 5 reports 4 as well, because both use the version 4 framing.
      ASSERT_EQ(client->Version(), 4);
      // The texts are 3000 to 3003 bytes long and differ only in length, so bytes left over from
      // an earlier request on the reused connection would show up as a wrong length.
      for (int i = 0; i < 4; ++i) EchoOnce(*client, echo.Address(), std::string(3000 + i, 'a'));
      auto records = tunnel->WaitRecords(before + 4);
      ASSERT_EQ(records.size(), before + 4);
      std::set<uint16_t> sources;
      for (size_t i = before; i < records.size(); ++i) sources.insert(records[i].SrcPort);
      // The source port is taken from the accepted connection, so it stands for one TCP
      // connection: four requests over one connection give one port, four plain connects give
      // four.
      EXPECT_EQ(sources.size(), reuse ? 1u : 4u);
      EXPECT_EQ(records.back().Type, constant::Type::SNELL);
      EXPECT_TRUE(records.back().InUser.empty());
    }

    auto client = Client(PortOf(*l), version, true);
    const std::string body(200000, 'w');
    t::Server web([&](net::ConnPtr c) {
      // The request head is read before answering and closing, since closing a TCP socket with
      // unread input can reset the connection and cost curl the end of the body.
      t::ReadUntil(*c, "\r\n\r\n");
      c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body));
      c->Close();
    });
    {
      TORVANE_REQUIRE_PEER(t::HaveProgram("curl"), "curl is needed");
      adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
      auto mixed = listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(client));
      ASSERT_TRUE(mixed.ok());
      for (int i = 0; i < 2; ++i) {
        // Curl prints the status code and the number of body bytes, so a full page gives "200
        // 200000". Running it twice lets the second fetch use the connection the first one gave
        // back.
        auto r = t::Run("curl -s -m 20 -x socks5h://" + (*mixed)->Address() +
                        " -o /dev/null -w '%{http_code} %{size_download}' http://" + web.Address() +
                        "/");
        EXPECT_EQ(r.out, "200 " + std::to_string(body.size()));
      }
      (*mixed)->Close();
    }
    (*l)->Close();
  }
}

// A ping gets 0x01 and the end of the connection; a target that sends nothing gives the client
// "Remote EOF" (code 101), with and without reuse.
TEST(SnellServer, PingAndRemoteEOF) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok());
  auto raw = RawClient(PortOf(*l));
  ASSERT_TRUE(raw);
  // Two bytes are the whole request: the server answers a ping before it would read a client id
  // length.
  const uint8_t ping[] = {1, sn::kCommandPing};
  ASSERT_FALSE(raw->Write(ping).err);
  EXPECT_EQ(t::Hex(Bytes(ReadRaw(*raw))), "01");

  // The target closes without writing, so the server's request connection is closed before any
  // reply was sent, which is the case that produces the error reply.
  t::Server silent([](net::ConnPtr c) { c->Close(); });
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    auto client = Client(PortOf(*l), 4, reuse);
    auto c = client->DialContext(Background(), t::Target(silent.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    (*c)->SetReadDeadline(After(std::chrono::seconds(20)));
    uint8_t b[16];
    // Dialling succeeds even though the target sends nothing; the client meets the error reply at
    // its first read.
    auto r = (*c)->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Text(), "server reported code: 101, message: Remote EOF");
    (*c)->Close();
  }
  // The wire form of that reply.
  raw = RawClient(PortOf(*l));
  // The fields go in the order ServeRequest reads them: protocol version, command, client id
  // length (0, so no id follows), host length, host, then the port.
  std::vector<uint8_t> req{1, sn::kCommandConnect, 0};
  auto target = silent.Address();
  std::string host = target.substr(0, target.find(':'));
  uint16_t port = silent.Port();
  req.push_back(static_cast<uint8_t>(host.size()));
  req.insert(req.end(), host.begin(), host.end());
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90, which the server
  // joins again with a shift by 8.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  ASSERT_FALSE(raw->Write(req).err);
  // The reply is the error byte 2, code 0x65 (101), length 0x0a (10) and the ten characters of the
  // message, 13 bytes in all. The escape \x0a ends where it should only because "R" is not a hex
  // digit.
  EXPECT_EQ(ReadRaw(*raw), std::string("\x02\x65\x0aRemote EOF", 13));
  (*l)->Close();
}

// Requests the server refuses end the connection without a byte in answer; a client id is
// the inbound user.
TEST(SnellServer, RefusedRequestsAndClientId) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  auto settings = Settings();
  settings.UDP = false;
  auto l = New(settings, tunnel);
  ASSERT_TRUE(l.ok());
  // Each request is long enough to reach its check. The unknown command is refused only after the
  // client id length has been read, so without the third byte the server would go on waiting
  // instead of refusing.
  const std::vector<std::vector<uint8_t>> refused = {
      {2, 1, 0, 1, 'a', 0, 80},  // protocol version 2
      {1, 9, 0},                 // unknown command
      {1, 1, 0, 0, 0, 80},       // empty host
      {1, sn::kCommandUDP, 0},   // UDP switched off
  };
  for (const auto& req : refused) {
    SCOPED_TRACE(t::Hex(req));
    auto raw = RawClient(PortOf(*l));
    ASSERT_FALSE(raw->Write(req).err);
    EXPECT_EQ(ReadRaw(*raw), "");
  }

  t::Server echo(t::ServeEcho);
  auto raw = RawClient(PortOf(*l));
  std::vector<uint8_t> req{1, sn::kCommandConnectV2, 5, 'a', 'l', 'i', 'c', 'e', 9};
  for (char ch : std::string("127.0.0.1")) req.push_back(static_cast<uint8_t>(ch));
  req.push_back(static_cast<uint8_t>(echo.Port() >> 8));
  req.push_back(static_cast<uint8_t>(echo.Port()));
  ASSERT_FALSE(raw->Write(req).err);
  ASSERT_FALSE(raw->Write(Bytes("hi")).err);
  ASSERT_FALSE(sn::HalfClose(*raw));
  // This reads through the Snell stream, which takes off the established byte, so only the echo is
  // left; ReadRaw would return that byte too.
  EXPECT_EQ(t::ReadAll(*raw), "hi");
  // One record in total also shows that none of the four refused requests reached the tunnel.
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].InUser, "alice");
  EXPECT_EQ(records[0].DstIP.String(), "127.0.0.1");
  // The host came as text but parses as an IP address, so BuildMetadata fills DstIP and leaves
  // Host empty.
  EXPECT_TRUE(records[0].Host.empty());
  (*l)->Close();
}

// A client that sends no request in time is closed: the first request, and the next one on an
// idle reused connection.
TEST(SnellServer, RequestWait) {
  // This must come before the connections are made, because ServeStream reads the wait each time
  // it begins to wait for a request.
  SetRequestTimeout(std::chrono::seconds(1));
  auto tunnel = std::make_shared<t::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok());
  auto idle = RawClient(PortOf(*l));
  const TimePoint start = Now();
  EXPECT_EQ(ReadRaw(*idle), "");
  // The bound of 15 seconds lies below the client's own 20 second deadline and the default wait of
  // 60 seconds, so passing it means the shortened wait ended the connection.
  EXPECT_LT(Now() - start, std::chrono::seconds(15));

  t::Server echo(t::ServeEcho);
  auto raw = RawClient(PortOf(*l));
  std::vector<uint8_t> req{1, sn::kCommandConnectV2, 0, 9};
  for (char ch : std::string("127.0.0.1")) req.push_back(static_cast<uint8_t>(ch));
  req.push_back(static_cast<uint8_t>(echo.Port() >> 8));
  req.push_back(static_cast<uint8_t>(echo.Port()));
  ASSERT_FALSE(raw->Write(req).err);
  // Relaying outlasts the wait: the request is not cut at one second.
  for (int i = 0; i < 3; ++i) {
    // Three pauses of 600 ms add up to 1.8 seconds. The read deadline is a fixed point in time
    // that traffic does not move, so the relay gets past one second only because ServeRequest
    // lifts the deadline before it hands over the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_FALSE(raw->Write(Bytes("x")).err);
  }
  ASSERT_FALSE(sn::HalfClose(*raw));
  EXPECT_EQ(t::ReadAll(*raw), "xxx");
  // Then nothing: the server ends the idle connection.
  uint8_t b[8];
  auto r = raw->Stream()->Read(b);
  // A timeout here would be the client's own deadline running out, with the server still holding
  // the connection; any other error means that the server ended it.
  EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
  // The wait is shared by the whole process, so later tests need the default back.
  SetRequestTimeout(kRequestTimeout);
  (*l)->Close();
}

// UDP for versions 4 and 5: the echo, and dig to dnsmasq through the client's packet session.
TEST(SnellServer, UDP) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("dig") && t::HaveProgram("dnsmasq"),
                       "dig and dnsmasq are needed");
  t::Peer dns("snell-dnsmasq");
  ASSERT_TRUE(dns.Start(dns::testing::Dnsmasq(dns))) << dns.Output();
  t::UdpEcho udp;
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto tunnel = std::make_shared<t::DirectTunnel>();
    auto l = New(Settings(version), tunnel);
    ASSERT_TRUE(l.ok());
    auto client = Client(PortOf(*l), version, false, true);
    t::ExpectUdpEchoThrough(*client, udp, t::Datagrams({1, 1400, 4000}));
    {
      t::UdpFront front(client, net::AddrPort(net::IP::V4(127, 0, 0, 1), dns.Port()));
      auto dig = t::RunOutput("dig +time=3 +tries=2 +short @127.0.0.1 -p " +
                              std::to_string(front.Port()) + " a.test A");
      EXPECT_EQ(dig, "1.2.3.4\n");
    }
    // A server without UDP refuses at set-up, not at the first datagram.
    auto settings = Settings(version);
    // With UDP off, ServeRequest returns before it writes the established byte, and that missing
    // byte is what makes the client's set-up fail.
    settings.UDP = false;
    auto off = New(settings, tunnel);
    ASSERT_TRUE(off.ok());
    auto refused = Client(PortOf(*off), version, false, true)
                       ->ListenPacketContext(
                           Background(), t::Target(udp.Address().String(), constant::NetWork::UDP));
    EXPECT_FALSE(refused.ok());
    (*off)->Close();
    tunnel->CloseSessions();
    (*l)->Close();
  }
}

// 256 MiB each way through a version 4 request, checked by hash.
TEST(SnellServer, LargeTransferByHash) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok());
  t::Server echo(t::ServeEcho);
  auto client = Client(PortOf(*l), 4, true);
  auto c = client->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  // 256u << 20 is 268435456 bytes, exactly 4096 chunks of 65536, so the send loop ends on the
  // total without a partial chunk.
  constexpr size_t kTotal = 256u << 20, kChunk = 1 << 16;
  // Finishes the hash and frees its context, so a context can be passed here only once.
  auto digest = [](EVP_MD_CTX* ctx) {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), n);
  };
  // Sending runs on its own thread because the echo comes back during the upload. If one thread
  // wrote everything before reading, the buffers on the way would fill and both directions would
  // stall.
  auto sent = std::async(std::launch::async, [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<uint8_t> chunk(kChunk);
    // The start value must not be zero, since the shifts and xors below would then yield zero for
    // ever. Data that keeps changing makes a lost, repeated or swapped block show in the hash.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kTotal; done += kChunk) {
      for (size_t i = 0; i < kChunk; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(chunk.data() + i, &x, 8);
      }
      EVP_DigestUpdate(ctx, chunk.data(), kChunk);
      if ((*c)->Write(chunk).err) break;
    }
    // Ending the upload is what lets the echo finish; without it the reader below would wait until
    // its 240 second deadline.
    net::CloseWrite(*c);
    return digest(ctx);
  });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  (*c)->SetReadDeadline(After(std::chrono::seconds(240)));
  for (;;) {
    auto r = (*c)->Read(buf);
    // The bytes are counted before the error is looked at, because a read may return its last
    // bytes together with the end of the stream.
    EVP_DigestUpdate(ctx, buf.data(), r.n);
    got += r.n;
    if (r.err) {
      EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, kTotal);
  // get() waits for the sending thread to finish. The byte count is compared first, so a short
  // transfer can be told from a damaged one.
  EXPECT_EQ(digest(ctx), sent.get());
  (*c)->Close();
  (*l)->Close();
}

// Versions 1 to 3 against the server's request loop over their own streams: connect, version 2
// reusing its connection, version 3 with UDP.
TEST(SnellServer, StreamVersionsUnderTheRequestLoop) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  t::Server echo(t::ServeEcho);
  t::UdpEcho udp;
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    Service service{tunnel, {}, true};
    // New accepts only versions 4 and 5, so the older framings run on a plain test server that
    // does the work of ServeConn: wrap the connection, serve it, then close the stream, which
    // ServeStream leaves open.
    t::Server server([version, service](net::ConnPtr c) {
      auto s = sn::ServerStreamConn(c, Bytes(kPsk), version);
      ServeStream(s, *c, service);
      s->Close();
      c->Close();
    });
    auto client = Client(server.Port(), version, false, version == 3);
    // The client was built with reuse off, yet version 2 turns it on by itself.
    EXPECT_EQ(client->Reuse(), version == 2);
    for (int i = 0; i < 3; ++i) EchoOnce(*client, echo.Address(), std::string(20000, 'v'));
    // The count is taken before the echo checks below, which make connections of their own: three
    // requests share one connection in version 2 and take one each in versions 1 and 3.
    EXPECT_EQ(server.Accepted(), version == 2 ? 1 : 3);
    t::ExpectTcpEchoThrough(*client, echo.Address(), 100000, 7);
    if (version == 3) t::ExpectUdpEchoThrough(*client, udp, t::Datagrams({5, 1200}));
  }
}

// simple-obfs both ways, HTTP and TLS: our client with "obfs-opts" through obfs-server to the
// bare server, and our bare client through obfs-local to the server with the disguise.
TEST(SnellServer, SimpleObfsAgainstDebianPeers) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("obfs-server") && t::HaveProgram("obfs-local"),
                       "obfs-server and obfs-local are needed (simple-obfs)");
  auto tunnel = std::make_shared<t::DirectTunnel>();
  t::Server echo(t::ServeEcho);
  auto bare = New(Settings(), tunnel);
  ASSERT_TRUE(bare.ok());
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    t::Peer server_side("obfs-server");
    ASSERT_TRUE(server_side.Start([&](uint16_t port) {
      // First direction: obfs-server listens on the port given by the helper, removes the disguise
      // and passes the plain Snell stream on to the bare listener named by -r.
      return std::vector<std::string>{"obfs-server",
                                      "-s",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(port),
                                      "--obfs",
                                      mode,
                                      "-r",
                                      "127.0.0.1:" + std::to_string(PortOf(*bare))};
    })) << server_side.Output();
    auto disguised =
        Client(server_side.Port(), 4, true, false, "{mode: " + mode + ", host: cdn.example.com}");
    for (int i = 0; i < 2; ++i) t::ExpectTcpEchoThrough(*disguised, echo.Address(), 70000, 3);
    if (HasFailure()) ADD_FAILURE() << server_side.Output();

    auto settings = Settings();
    settings.ObfsMode = mode;
    auto front = New(settings, tunnel);
    ASSERT_TRUE(front.ok());
    t::Peer client_side("obfs-local");
    ASSERT_TRUE(client_side.Start([&](uint16_t port) {
      // Second direction: here -s and -p name the disguised listener to connect to, while -b and
      // -l are the local side that takes the bare client. For obfs-server above, -s and -p were
      // its own listening address.
      return std::vector<std::string>{"obfs-local",
                                      "-s",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(PortOf(*front)),
                                      "-l",
                                      std::to_string(port),
                                      "-b",
                                      "127.0.0.1",
                                      "--obfs",
                                      mode,
                                      "--obfs-host",
                                      "cdn.example.com"};
    })) << client_side.Output();
    auto plain = Client(client_side.Port(), 4);
    for (int i = 0; i < 2; ++i) t::ExpectTcpEchoThrough(*plain, echo.Address(), 70000, 5);
    if (HasFailure()) ADD_FAILURE() << client_side.Output();
    (*front)->Close();
  }
  (*bare)->Close();
}

}  // namespace
}  // namespace torvane::listener::snell::snell_test

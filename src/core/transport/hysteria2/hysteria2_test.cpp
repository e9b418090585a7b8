// Hysteria2 ours to ours on loopback: the codecs (requests, answers, UDP messages, fragments
// and reassembly, Salamander), then our client against our service: TCP relayed both ways,
// a 4000-byte UDP packet fragmented and put together, Salamander on the socket, a wrong
// password answered by the masquerade handler, the controller the rates choose on each side,
// and a server that relays no UDP.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/transport/http3/conn.h"
#include "core/transport/hysteria2/client.h"
#include "core/transport/hysteria2/hop.h"
#include "core/transport/hysteria2/salamander.h"
#include "core/transport/hysteria2/server.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/quic/udp_batch.h"
#include "testing/stub_conn.h"
#include "testing/wait.h"

namespace torvane::transport::hysteria2 {
namespace {

namespace fixture = quic::fixture;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// A connection over a byte string, for the stream codecs.
using torvane::testing::BytesConn;

TEST(Hysteria2Codec, TCPRequestAndResponseRoundTrip) {
  Bytes req = EncodeTCPRequest("example.com:443");
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req[0], 0x44);  // 0x401 as a two-byte varint
  EXPECT_EQ(req[1], 0x01);
  BytesConn c(Bytes(req.begin() + 2, req.end()));
  auto addr = ReadTCPRequest(c);
  ASSERT_TRUE(addr.ok()) << addr.error().Text();
  EXPECT_EQ(*addr, "example.com:443");

  BytesConn r(EncodeTCPResponse(false, "connection refused"));
  auto resp = ReadTCPResponse(r);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(resp->ok);
  EXPECT_EQ(resp->message, "connection refused");
}

TEST(Hysteria2Codec, HostileStreamInputIsRefused) {
  struct Case {
    const char* what;
    Bytes in;
  };
  const Case cases[] = {
      {"address over the bound", {0x48, 0x01}},  // length 2049
      {"empty address", {0x00, 0x00}},
      {"cut address", {0x05, 'a', 'b'}},
      {"padding over the bound", {0x01, 'a', 0x50, 0x01}},  // padding 4097
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    BytesConn conn(c.in);
    EXPECT_FALSE(ReadTCPRequest(conn).ok()) << c.what;
  }
}

TEST(Hysteria2Codec, UDPMessagesFragmentAndReassemble) {
  UDPMessage m;
  m.session_id = 0x01020304;
  m.packet_id = 7;
  m.address = "1.2.3.4:53";
  m.data = Pattern(4000, 3);
  Bytes whole = EncodeUDPMessage(m);
  EXPECT_EQ(whole[0], 1);
  EXPECT_EQ(whole[3], 4);
  auto back = ParseUDPMessage(whole);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data, m.data);

  auto frags = FragmentUDPMessage(m, 1197);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), 4u);
  Defragger d;
  // Out of order, with a duplicate and a stray fragment of an older packet in between.
  std::optional<UDPMessage> out;
  for (size_t i : {2u, 0u, 0u, 3u}) {
    Bytes enc = EncodeUDPMessage((*frags)[i]);
    EXPECT_LE(enc.size(), 1197u);
    out = d.Feed(*ParseUDPMessage(enc));
    EXPECT_FALSE(out);
  }
  out = d.Feed((*frags)[1]);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, m.data);
  EXPECT_EQ(out->address, m.address);

  // A new packet id drops the one in progress.
  UDPMessage a = (*frags)[0], b = (*frags)[1];
  b.packet_id = 8;
  EXPECT_FALSE(d.Feed(a));
  EXPECT_FALSE(d.Feed(b));
  EXPECT_FALSE(d.Feed((*frags)[1]));

  EXPECT_FALSE(FragmentUDPMessage(m, m.HeaderSize()).ok());  // no room for data
  m.data.resize(255 * 100 + 1);
  EXPECT_FALSE(FragmentUDPMessage(m, m.HeaderSize() + 100).ok());  // over 255 fragments
}

TEST(Hysteria2Codec, MalformedUDPMessagesAreRefused) {
  const Bytes cases[] = {
      {},
      {0, 0, 0, 1, 0, 1, 0, 1},             // no address length
      {0, 0, 0, 1, 0, 1, 0, 0, 0x01, 'a'},  // fragment count 0
      {0, 0, 0, 1, 0, 1, 2, 2, 0x01, 'a'},  // fragment id past the count
      {0, 0, 0, 1, 0, 1, 0, 1, 0x00},       // empty address
      {0, 0, 0, 1, 0, 1, 0, 1, 0x05, 'a'},  // cut address
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseUDPMessage(c).ok());
}

TEST(Hysteria2Codec, SalamanderRoundTripsAndDropsShortPackets) {
  Salamander s("secret"), other("other");
  Bytes in = Pattern(1200, 9), out(in.size() + 8), back(in.size());
  ASSERT_EQ(s.Obfuscate(in, out), in.size() + 8);
  EXPECT_NE(Bytes(out.begin() + 8, out.end()), in);
  ASSERT_EQ(s.Deobfuscate(out, back), in.size());
  EXPECT_EQ(back, in);
  ASSERT_EQ(other.Deobfuscate(out, back), in.size());
  EXPECT_NE(back, in);
  EXPECT_EQ(s.Deobfuscate(std::span(out.data(), 8), back), 0u);
  // Two packets never share a salt, so equal packets look unrelated.
  Bytes out2(out.size());
  s.Obfuscate(in, out2);
  EXPECT_NE(out, out2);
}

// The wire form for lengths around the key's 32 bytes: each byte XORed with BLAKE2b-256 of the
// password and the packet's salt, the key repeated; salts stay distinct past many packets.
TEST(Hysteria2Codec, SalamanderWireFormAcrossKeyBoundaries) {
  const std::string pw = "secret";
  Salamander s(pw);
  std::set<Bytes> salts;
  for (size_t len : std::initializer_list<size_t>{1, 31, 32, 33, 63, 64, 65, 100, 1452}) {
    for (int round = 0; round < 30; ++round) {
      Bytes in = Pattern(len, static_cast<uint8_t>(len + static_cast<size_t>(round))), out(len + 8);
      ASSERT_EQ(s.Obfuscate(in, out), len + 8);
      const Bytes salt(out.begin(), out.begin() + 8);
      salts.insert(salt);
      Bytes material(pw.begin(), pw.end());
      material.insert(material.end(), salt.begin(), salt.end());
      uint8_t key[32];
      crypto_generichash(key, sizeof key, material.data(), material.size(), nullptr, 0);
      for (size_t i = 0; i < len; ++i)
        ASSERT_EQ(out[8 + i], in[i] ^ key[i % 32]) << "length " << len << " byte " << i;
    }
  }
  EXPECT_EQ(salts.size(), 9u * 30u);
}

// A service on loopback whose TCP handler echoes and whose UDP handler echoes from the
// destination it was sent to.
struct Fixture {
  explicit Fixture(ServerConfig c = {}) {
    c.TLS = fixture::ServerTls({"h3"});
    c.Authenticate = [](std::string_view pw) -> std::optional<std::string> {
      if (pw == "pass") return "alice";
      return std::nullopt;
    };
    if (!c.Masquerade) c.Masquerade = [](http2::ServerStream& s) { s.Respond(418, {}); };
    c.HandleTCP = [this](const std::string& user, net::ConnPtr s, const std::string& address,
                         const net::Addr&) {
      last_user = user;
      last_address = address;
      if (address == "refuse:1") {
        s->Close();
        return;
      }
      if (address.starts_with("download:")) {  // that many bytes down, then the end
        size_t left = std::stoul(address.substr(9));
        const Bytes chunk = Pattern(64 * 1024, 3);
        while (left > 0) {
          const size_t n = std::min(left, chunk.size());
          if (s->Write(std::span(chunk.data(), n)).err) break;
          left -= n;
        }
        s->Close();
        return;
      }
      uint8_t buf[16384];
      for (;;) {
        auto r = s->Read(buf);
        if (r.n && s->Write(std::span(buf, r.n)).err) break;
        if (r.err) break;
      }
      s->Close();
    };
    c.HandleUDP = [](const std::string&, net::PacketConnPtr pc, const net::Addr&) {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::Addr to;
        auto r = pc->ReadFrom(buf, to);
        if (r.err) return;
        pc->WriteTo(std::span(buf.data(), r.n), to);
      }
    };
    svc = std::make_unique<Service>(std::move(c));
    auto pc = fixture::Udp();
    addr = pc->LocalAddr();
    EXPECT_FALSE(svc->Start(pc));
  }

  ClientConfig Client(std::string password = "pass", std::string salamander = "") const {
    ClientConfig c;
    c.Password = std::move(password);
    net::Addr to = addr;
    c.DialQuic = [to, salamander](const ContextPtr& ctx,
                                  const quic::Config& qc) -> Result<quic::ConnectionPtr> {
      net::PacketConnPtr pc = fixture::Udp();
      if (!salamander.empty()) pc = NewSalamanderConn(pc, salamander);
      return quic::Dial(ctx, pc, to, fixture::ClientTls({"h3"}), qc);
    };
    return c;
  }

  std::unique_ptr<Service> svc;
  net::Addr addr;
  std::string last_user, last_address;
};

ContextPtr Ctx() {
  static auto* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  keep->push_back(cancel);
  return ctx;
}

void ExpectEcho(net::Conn& c, size_t n) {
  Bytes data = Pattern(n, 5), got(n);
  ASSERT_FALSE(c.Write(data).err);
  ASSERT_FALSE(net::ReadFull(c, got).err);
  EXPECT_EQ(got, data);
}

TEST(Hysteria2, TCPAndFragmentedUDPThroughOurService) {
  Fixture f;
  Client client(f.Client());
  auto c = client.DialTCP(Ctx(), "example.com:80");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(**c, 1 << 20);
  EXPECT_EQ(f.last_user, "alice");
  EXPECT_EQ(f.last_address, "example.com:80");

  auto refused = client.DialTCP(Ctx(), "refuse:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "hysteria2: connect failed");

  auto pc = client.ListenUDP(Ctx());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  const auto to = net::Addr::UDP(*net::AddrPort::Parse("10.0.0.1:53"));
  // A 4000-byte packet goes as fragments; a lost fragment loses only that packet, so retry.
  Bytes big = Pattern(4000, 1), got(8192);
  bool ok = false;
  for (int i = 0; i < 5 && !ok; ++i) {
    ASSERT_FALSE((*pc)->WriteTo(big, to).err);
    (*pc)->SetReadDeadline(After(seconds(5)));
    net::Addr from;
    auto r = (*pc)->ReadFrom(got, from);
    if (r.err) continue;
    ok = true;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(r.n)), big);
    EXPECT_EQ(from.String(), "10.0.0.1:53");
  }
  EXPECT_TRUE(ok);
  (*pc)->Close();
}

TEST(Hysteria2, SalamanderOnBothEnds) {
  ServerConfig sc;
  sc.SalamanderPassword = "obfs";
  Fixture f(sc);
  Client client(f.Client("pass", "obfs"));
  auto c = client.DialTCP(Ctx(), "a:1");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(**c, 100000);
  // The obfuscated socket keeps the batched path: the server sends GSO trains on it.
  ExpectEcho(**c, 1 << 20);
  EXPECT_GT(quic::detail::GsoTrainsSentFrom(f.addr), 0u);

  // Without the obfuscation the server sees noise and never answers.
  ClientConfig plain = f.Client();
  Client bad(plain);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(2));
  EXPECT_FALSE(bad.DialTCP(ctx, "a:1").ok());
  cancel();
}

TEST(Hysteria2, WrongPasswordGetsTheMasquerade) {
  Fixture f;
  Client client(f.Client("wrong"));
  auto c = client.DialTCP(Ctx(), "a:1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "hysteria2: authentication failed, status code: 418");
}

TEST(Hysteria2, RatesChooseTheController) {
  struct Case {
    uint64_t client_up, client_down;
    bool ignore;
    uint64_t server_down;
    bool brutal;
    uint64_t rate;
  };
  const Case cases[] = {
      {0, 0, false, 0, false, 0},             // no rate named: BBR
      {1000000, 0, false, 0, true, 1000000},  // server without a limit: our upload
      {1000000, 0, false, 500000, true, 500000},
      {1000000, 0, true, 0, false, 0},  // the server answers "auto"
  };
  for (const auto& c : cases) {
    ServerConfig sc;
    sc.ReceiveBPS = c.server_down;
    sc.IgnoreClientBandwidth = c.ignore;
    Fixture f(sc);
    ClientConfig cc = f.Client();
    cc.SendBPS = c.client_up;
    cc.ReceiveBPS = c.client_down;
    std::atomic<int> bbr{0};
    cc.InstallBBR = [&](quic::Connection&) { ++bbr; };
    Client client(cc);
    auto info = client.Connect(Ctx());
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->brutal, c.brutal);
    EXPECT_EQ(info->send_bps, c.rate);
    EXPECT_EQ(bbr.load(), c.brutal ? 0 : 1);
    EXPECT_TRUE(info->udp);
  }
}

TEST(Hysteria2, ServerWithoutUDPRefusesSessions) {
  ServerConfig sc;
  sc.DisableUDP = true;
  Fixture f(sc);
  Client client(f.Client());
  auto pc = client.ListenUDP(Ctx());
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Text(), "UDP is not enabled by the server");
}

// A hostile client: streams that open with a TCP request before authentication are reset
// unread, and one authenticated connection cannot open more than 1024 UDP sessions at once.
TEST(Hysteria2, HostileClientIsBounded) {
  // Shared with the handler tasks, which may outlive the test's scope by a moment.
  auto counts = std::make_shared<std::array<std::atomic<int>, 2>>();
  std::atomic<int>& sessions = (*counts)[0];
  std::atomic<int>& requests = (*counts)[1];
  ServerConfig counted;
  counted.TLS = fixture::ServerTls({"h3"});
  counted.Authenticate = [](std::string_view pw) -> std::optional<std::string> {
    if (pw == "pass") return "alice";
    return std::nullopt;
  };
  counted.HandleTCP = [counts](const std::string&, net::ConnPtr s, const std::string&,
                               const net::Addr&) {
    ++(*counts)[1];
    s->Close();
  };
  counted.HandleUDP = [counts](const std::string&, net::PacketConnPtr pc, const net::Addr&) {
    ++(*counts)[0];
    std::vector<uint8_t> buf(2048);
    net::Addr to;
    while (!pc->ReadFrom(buf, to).err) {
    }
  };
  Service svc(counted);
  auto pc = fixture::Udp();
  const net::Addr addr = pc->LocalAddr();
  ASSERT_FALSE(svc.Start(pc));

  quic::Config qc;
  qc.EnableDatagrams = true;
  auto q = quic::Dial(Ctx(), fixture::Udp(), addr, fixture::ClientTls({"h3"}), qc);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  auto h3 = http3::NewClientConnection(Ctx(), *q);
  ASSERT_TRUE(h3.ok()) << h3.error().Text();
  auto s = (*q)->OpenStreamSync(Ctx());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(EncodeTCPRequest("10.0.0.1:80")).err);
  uint8_t b[64];
  (*s)->SetReadDeadline(After(seconds(20)));
  auto r = (*s)->Read(b);
  EXPECT_TRUE(r.err && !Is(r.err, errors::Timeout)) << r.err.Text();
  EXPECT_EQ(requests.load(), 0);

  // Authenticate on the same connection, then flood session ids.
  http2::RequestHead head;
  head.method = "POST";
  head.authority = "hysteria";
  head.path = "/auth";
  head.fields = {{"hysteria-auth", "pass"}, {"hysteria-cc-rx", "0"}};
  auto st = (*h3)->Open(head, nullptr);
  ASSERT_TRUE(st.ok());
  auto resp = (*st)->WaitResponse(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 233);
  // Datagrams may be dropped on the way in, so the flood goes round until the bound is met;
  // a further round opens nothing more.
  auto flood = [&] {
    for (uint32_t id = 1; id <= 1500; ++id) {
      UDPMessage m;
      m.session_id = id;
      m.address = "10.0.0.1:53";
      m.data = {1};
      (void)(*q)->SendDatagram(EncodeUDPMessage(m));
    }
  };
  for (int round = 0; round < 20 && sessions.load() < 1024; ++round) {
    flood();
    (void)torvane::testing::Eventually([&] { return sessions.load() >= 1024; }, seconds(1));
  }
  EXPECT_EQ(sessions.load(), 1024);
  flood();
  (void)torvane::testing::Eventually([&] { return sessions.load() > 1024; }, seconds(1));
  EXPECT_EQ(sessions.load(), 1024);
  (*h3)->Close();
}

// A server port reached through several relay ports, as a DNAT rule of many ports to one
// would: each relay forwards from a socket of its own, so the server sees the client move at
// every hop. A download over a short hop interval goes on across hops and several ports are hit.
struct Relay {
  explicit Relay(net::Addr server) : server_(std::move(server)) {
    front = fixture::Udp();
    back = fixture::Udp();
    up = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::Addr from;
        auto r = front->ReadFrom(buf, from);
        if (r.err) return;
        {
          std::lock_guard lk(mu);
          if (client.AddrPort().IsValid() && from.AddrPort() != client.AddrPort())
            drop_until = Now() + drop_after_switch;
          client = from;
        }
        ++packets;
        back->WriteTo(std::span(buf.data(), r.n), server_);
      }
    });
    down = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::Addr from;
        auto r = back->ReadFrom(buf, from);
        if (r.err) return;
        net::Addr to;
        {
          std::lock_guard lk(mu);
          to = client;
          if (Now() < drop_until) continue;
        }
        front->WriteTo(std::span(buf.data(), r.n), to);
      }
    });
  }
  ~Relay() {
    front->Close();
    back->Close();
    up.join();
    down.join();
  }
  net::Addr server_;
  net::PacketConnPtr front, back;
  std::thread up, down;
  std::mutex mu;
  net::Addr client;
  std::atomic<int> packets{0};
  // How long datagrams toward the client are dropped each time a new client socket starts
  // using the relay (set before the first packet).
  Duration drop_after_switch{};
  TimePoint drop_until{};
};

// A client that hops every 0.8-1.2 s between four relays in front of the fixture's service;
// each relay drops what goes toward the client for `drop` after a new client socket appears.
ClientConfig HoppingClient(const Fixture& f, std::vector<std::unique_ptr<Relay>>& relays,
                           Duration drop = {}) {
  HopConfig hop;
  for (int i = 0; i < 4; ++i) {
    relays.push_back(std::make_unique<Relay>(f.addr));
    relays.back()->drop_after_switch = drop;
    hop.addrs.push_back(relays.back()->front->LocalAddr().AddrPort());
  }
  hop.min_interval = std::chrono::milliseconds(800);
  hop.max_interval = std::chrono::milliseconds(1200);
  hop.listen = [] { return Result<net::PacketConnPtr>(fixture::Udp()); };
  ClientConfig c = f.Client();
  c.DialQuic = [hop](const ContextPtr& ctx, const quic::Config& qc) -> Result<quic::ConnectionPtr> {
    auto pc = NewHopPacketConn(hop);
    if (!pc.ok()) return pc.error();
    return quic::Dial(ctx, *pc, net::Addr::UDP(hop.addrs.front()), fixture::ClientTls({"h3"}), qc);
  };
  return c;
}

TEST(Hysteria2, PortHoppingKeepsADownloadGoing) {
  Fixture f;
  std::vector<std::unique_ptr<Relay>> relays;
  Client client(HoppingClient(f, relays));
  auto conn = client.DialTCP(Ctx(), "a:1");
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Echo in pieces over a few seconds, so that several hops fall inside the transfer.
  const TimePoint until = After(seconds(6));
  size_t rounds = 0;
  while (Now() < until) {
    ExpectEcho(**conn, 64 * 1024);
    ++rounds;
    if (::testing::Test::HasFailure()) return;
  }
  int hit = 0;
  for (const auto& r : relays) hit += r->packets.load() > 0;
  EXPECT_GE(hit, 2) << rounds << " rounds";
  (*conn)->Close();
  client.Close("done");
}

// The first datagrams the server sends down a new path are lost, its path challenge among
// them, and the client has nothing in flight to make it speak again: the server, limited by
// amplification on the unproven path, goes back to the address the client last proved, and the
// client's next packet from its new socket starts the migration over.
TEST(Hysteria2, PortHoppingSurvivesALostPathChallenge) {
  Fixture f;
  std::vector<std::unique_ptr<Relay>> relays;
  ClientConfig c = HoppingClient(f, relays, std::chrono::milliseconds(100));
  c.Quic.KeepAlivePeriod = Duration::zero();  // only the stack's own recovery
  Client client(c);
  // Downloads keep the client to acknowledgements only. Hops pick a relay at random: go on
  // until three relays carried the transfer (or the cap).
  auto used = [&] {
    int n = 0;
    for (const auto& r : relays) n += r->packets.load() > 0;
    return n;
  };
  const TimePoint until = After(seconds(7)), cap = After(seconds(30));
  size_t rounds = 0;
  while (Now() < until || (used() < 3 && Now() < cap)) {
    auto conn = client.DialTCP(Ctx(), "download:8388608");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    (*conn)->SetReadDeadline(After(seconds(10)));
    size_t got = 0;
    uint8_t buf[65536];
    for (;;) {
      auto r = (*conn)->Read(buf);
      got += r.n;
      if (r.err) {
        ASSERT_TRUE(Is(r.err, errors::EOF_))
            << r.err.Text() << " after " << got << " bytes, round " << rounds;
        break;
      }
    }
    ASSERT_EQ(got, 8388608u);
    (*conn)->Close();
    ++rounds;
  }
  EXPECT_GE(used(), 3) << rounds << " rounds";
  client.Close("done");
}

}  // namespace
}  // namespace torvane::transport::hysteria2

#include "core/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <future>

#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testpki_test.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::transport::vless::vision::vision_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::Text;

constexpr std::array<uint8_t, 16> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> Vec(std::string_view s) { return {s.begin(), s.end()}; }

// An inner TLS server hello record: version 1.3 in supported_versions when tls13, the suite.
std::vector<uint8_t> ServerHello(uint16_t suite, bool tls13) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xAA);  // random
  body.push_back(32);                 // session id
  body.insert(body.end(), 32, 0xBB);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);                                                // compression
  std::vector<uint8_t> ext = {0x00, 0x33, 0x00, 0x04, 1, 2, 3, 4};  // some key share bytes
  if (tls13) ext.insert(ext.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {0x02, 0, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(msg.size() >> 8),
                              static_cast<uint8_t>(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

std::vector<uint8_t> ClientHello() {
  std::vector<uint8_t> rec = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3C};
  rec.resize(rec.size() + 0x3C, 0x11);
  return rec;
}

std::vector<uint8_t> AppData(size_t n) {
  std::vector<uint8_t> rec = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
  rec.resize(rec.size() + n, 0x5A);
  return rec;
}

// The inner hello seen in one chunk decides the switch: TLS 1.3 under an eligible suite
// allows it, CCM_8, an unknown suite or TLS 1.2 do not; a hello cut over two chunks is found
// in the second.
TEST(VisionFilter, DecidesTheSwitch) {
  struct Case {
    const char* name;
    uint16_t suite;
    bool tls13;
    bool enable;
  };
  for (const Case& c : {Case{"aes128", 0x1301, true, true}, Case{"aes256", 0x1302, true, true},
                        Case{"chacha", 0x1303, true, true}, Case{"ccm", 0x1304, true, true},
                        Case{"ccm8", 0x1305, true, false}, Case{"unknown", 0x1388, true, false},
                        Case{"tls12", 0xC02F, false, false}}) {
    SCOPED_TRACE(c.name);
    FilterState f;
    f.Filter(ClientHello());
    EXPECT_TRUE(f.is_tls);
    EXPECT_FALSE(f.is_tls12_or_above);
    f.Filter(ServerHello(c.suite, c.tls13));
    EXPECT_TRUE(f.is_tls12_or_above);
    EXPECT_EQ(f.cipher, c.suite);
    EXPECT_EQ(f.enable_xtls, c.enable);
    EXPECT_EQ(f.packets_to_filter, 0);
  }
  // Split: the first part holds the suite, the second the version extension.
  FilterState f;
  auto hello = ServerHello(0x1301, true);
  std::span<const uint8_t> all(hello);
  f.Filter(all.first(80));
  EXPECT_FALSE(f.enable_xtls);
  EXPECT_GT(f.remaining_server_hello, 0);
  f.Filter(all.subspan(80));
  EXPECT_TRUE(f.enable_xtls);
  EXPECT_EQ(f.remaining_server_hello, 0);

  EXPECT_EQ(CipherSuiteName(0x1305), "TLS_AES_128_CCM_8_SHA256");
  EXPECT_EQ(CipherSuiteName(0x1306), "");
  // Plain traffic: nothing found, the budget runs down.
  FilterState plain;
  for (int i = 0; i < 10; ++i) plain.Filter(Bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(plain.is_tls);
  EXPECT_EQ(plain.packets_to_filter, 0);
}

struct Frame {
  bool uuid = false;
  uint8_t command = 0;
  size_t content = 0;
  size_t padding = 0;
  std::vector<uint8_t> body;
};

Frame Parse(std::span<const uint8_t> b, bool uuid) {
  Frame f;
  f.uuid = uuid;
  if (uuid) {
    EXPECT_TRUE(std::equal(kId.begin(), kId.end(), b.begin()));
    b = b.subspan(16);
  }
  f.command = b[0];
  f.content = size_t{b[1]} << 8 | b[2];
  f.padding = size_t{b[3]} << 8 | b[4];
  EXPECT_EQ(b.size(), 5 + f.content + f.padding);
  f.body.assign(b.begin() + 5, b.begin() + 5 + static_cast<ptrdiff_t>(f.content));
  for (size_t i = 5 + f.content; i < b.size(); ++i) EXPECT_EQ(b[i], 0);
  return f;
}

TEST(VisionFrames, PaddingAndHeaders) {
  for (int round = 0; round < 50; ++round) {
    std::optional<std::array<uint8_t, 16>> slot = kId;
    auto first = ApplyPadding({}, kCommandPaddingContinue, slot, true);
    EXPECT_FALSE(slot);
    Frame a = Parse(first.span(), true);
    EXPECT_EQ(a.content, 0u);
    EXPECT_GE(a.padding, 900u);
    EXPECT_LE(a.padding, 1399u);
    std::vector<uint8_t> hundred(100, 7);
    Frame b = Parse(ApplyPadding(hundred, kCommandPaddingEnd, slot, true).span(), false);
    EXPECT_EQ(b.command, kCommandPaddingEnd);
    EXPECT_EQ(b.body, hundred);
    EXPECT_GE(b.padding, 800u);
    EXPECT_LE(b.padding, 1299u);
    std::vector<uint8_t> big(900, 1);
    EXPECT_EQ(Parse(ApplyPadding(big, 0, slot, true).span(), false).padding, 0u);
    EXPECT_LE(Parse(ApplyPadding(hundred, 0, slot, false).span(), false).padding, 255u);
  }
}

TEST(VisionFrames, Reshape) {
  // Below the limit: one piece.
  std::vector<uint8_t> small(kReshapeLimit - 1, 0);
  EXPECT_EQ(ReshapeBuffer(small).size(), 1u);
  // 20000 bytes with record starts at 100 and 5000: the first cut is at the last one in range
  // (5000), then the rest of 15000 has none in range and is cut at 4096, and so on.
  std::vector<uint8_t> data(20000, 0);
  for (size_t at : {100u, 5000u}) data[at] = 0x17, data[at + 1] = 3, data[at + 2] = 3;
  auto pieces = ReshapeBuffer(data);
  std::vector<size_t> sizes;
  size_t total = 0;
  for (auto p : pieces) sizes.push_back(p.size()), total += p.size();
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 4096, 4096, 6808}));
  // A record start only past 8171 does not count.
  std::vector<uint8_t> late(9000, 0);
  late[8500] = 0x17, late[8501] = 3, late[8502] = 3;
  auto l = ReshapeBuffer(late);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].size(), 4096u);
}

// An outer layer of the test's own: the bytes it "decrypted" and "received", and a raw end.
class FakeOuter final : public net::PassThroughWrapper, public OuterLayer {
 public:
  FakeOuter(net::ConnPtr inner, net::ConnPtr raw, std::string dec, std::string undec)
      : PassThroughWrapper(std::move(inner)),
        raw_(std::move(raw)),
        dec_(Vec(dec)),
        undec_(Vec(undec)) {}
  bool ReaderReplaceable() const override { return false; }
  std::vector<uint8_t> TakeDecrypted() override { return std::exchange(dec_, {}); }
  std::vector<uint8_t> TakeUndecrypted() override { return std::exchange(undec_, {}); }
  net::ConnPtr RawConn() const override { return raw_; }

 private:
  net::ConnPtr raw_;
  std::vector<uint8_t> dec_, undec_;
};

struct Rig {
  net::ConnPtr peer;      // the far end of the framed stream
  net::ConnPtr raw_peer;  // the far end of the raw connection
  std::shared_ptr<Conn> conn;
};

Rig MakeRig(std::string dec = "", std::string undec = "") {
  auto [near, far] = net::deadline::Pipe();
  auto [raw_near, raw_far] = net::deadline::Pipe();
  auto outer = std::make_shared<FakeOuter>(near, raw_near, dec, undec);
  auto c = NewConn(outer, outer, kId);
  EXPECT_TRUE(c.ok());
  (*c)->SetDeadline(After(seconds(5)));
  far->SetDeadline(After(seconds(5)));
  raw_far->SetDeadline(After(seconds(5)));
  return {far, raw_far, *c};
}

std::vector<uint8_t> Header(bool uuid, uint8_t command, uint16_t content, uint16_t padding) {
  std::vector<uint8_t> h;
  if (uuid) h.assign(kId.begin(), kId.end());
  h.insert(h.end(), {command, static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content),
                     static_cast<uint8_t>(padding >> 8), static_cast<uint8_t>(padding)});
  return h;
}

std::string ReadN(net::Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  auto r = net::ReadFull(c, b);
  return Text(std::span(b.data(), r.n));
}

// At the switch: the frame's content, then what the outer layer decrypted, then what it
// received undecrypted, then the raw connection, in that order and nothing lost; the reader
// then is replaceable by the raw connection.
TEST(VisionRead, DirectSwitchDrainsTheOuterLayer) {
  Rig rig = MakeRig("DEC", "UNDEC");
  auto h = Header(true, kCommandPaddingDirect, 3, 4);
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> frame = h;
    frame.insert(frame.end(), {'a', 'b', 'c', 0, 0, 0, 0});
    rig.peer->Write(frame);
    rig.raw_peer->Write(Bytes("RAW"));
  });
  EXPECT_TRUE(rig.conn->ReaderPossiblyReplaceable());
  EXPECT_EQ(ReadN(*rig.conn, 14), "abcDECUNDECRAW");
  writer.get();
  EXPECT_TRUE(rig.conn->ReaderReplaceable());
  EXPECT_TRUE(rig.conn->ReadDirect());
  EXPECT_FALSE(rig.conn->ReaderPossiblyReplaceable());
}

// Hostile frames: another UUID, an unknown command, content or padding past the end of the
// stream; each fails the read (with its text) and the connection stays failed.
TEST(VisionRead, HostileFrames) {
  std::array<uint8_t, 16> other = kId;
  other[15] = 0xFF;
  std::vector<uint8_t> bad_uuid(other.begin(), other.end());
  auto rest = Header(false, 0, 0, 0);
  bad_uuid.insert(bad_uuid.end(), rest.begin(), rest.end());
  auto cmd3 = Header(true, 3, 0, 0);
  auto cut_content = Header(true, 0, 60000, 0);
  cut_content.push_back('x');
  auto cut_padding = Header(true, 0, 1, 65535);
  cut_padding.push_back('y');
  auto cut_header = std::vector<uint8_t>(kId.begin(), kId.begin() + 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;  // empty: the stream's end cut a frame
    std::string before;
  };
  for (const Case& c :
       {Case{"other uuid", bad_uuid,
             "XTLS Vision server responded unknown UUID: 01020304-0506-0708-090a-0b0c0d0e0fff", ""},
        Case{"command 3", cmd3, "XTLS Vision read unknown command: 3", ""},
        Case{"content past the end", cut_content, "", "x"},
        Case{"padding past the end", cut_padding, "", "y"},
        Case{"header cut", cut_header, "", ""}}) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig();
    auto w = std::async(std::launch::async, [&] {
      rig.peer->Write(c.bytes);
      rig.peer->Close();
    });
    std::string got;
    Error err;
    uint8_t b[100];
    for (int i = 0; i < 10 && !err; ++i) {
      auto r = rig.conn->Read(b);
      got += Text(std::span(b, r.n));
      err = r.err;
    }
    w.get();
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Timeout());
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
      EXPECT_EQ(rig.conn->Read(b).err.Text(), c.text);
    } else {
      EXPECT_TRUE(Is(err, errors::UnexpectedEOF)) << err.Text();
    }
    EXPECT_EQ(got, c.before);
  }
}

// The write side: the first frame carries the UUID; inner TLS handshake writes are framed with
// long padding; the first application data record goes in a padding-direct frame and later
// writes go to the raw connection unframed.
TEST(VisionWrite, SwitchesToDirectAtApplicationData) {
  Rig rig = MakeRig();
  std::vector<std::vector<uint8_t>> frames;
  auto reader = std::async(std::launch::async, [&] {
    for (bool uuid : {true, false, false}) {
      std::vector<uint8_t> head(uuid ? 21 : 5);
      if (net::ReadFull(*rig.peer, head).err) return;
      const uint8_t* h = head.data() + (uuid ? 16 : 0);
      std::vector<uint8_t> rest((size_t{h[1]} << 8 | h[2]) + (size_t{h[3]} << 8 | h[4]));
      if (net::ReadFull(*rig.peer, rest).err) return;
      head.insert(head.end(), rest.begin(), rest.end());
      frames.push_back(std::move(head));
    }
  });
  ASSERT_FALSE(rig.conn->Write(ClientHello()).err);
  // What the peer answered (a TLS 1.3 server hello) passes through the read filter.
  auto hello = ServerHello(0x1302, true);
  auto h = Header(true, 0, static_cast<uint16_t>(hello.size()), 0);
  h.insert(h.end(), hello.begin(), hello.end());
  auto w = std::async(std::launch::async, [&] { rig.peer->Write(h); });
  EXPECT_EQ(ReadN(*rig.conn, hello.size()), Text(hello));
  w.get();
  EXPECT_TRUE(rig.conn->Filter().enable_xtls);
  ASSERT_FALSE(rig.conn->Write(Bytes("finished")).err);
  EXPECT_TRUE(rig.conn->WriteFramed());
  auto data = AppData(50);
  ASSERT_FALSE(rig.conn->Write(data).err);
  reader.get();
  ASSERT_EQ(frames.size(), 3u);
  Frame a = Parse(frames[0], true);
  EXPECT_EQ(a.command, kCommandPaddingContinue);
  EXPECT_EQ(a.body, ClientHello());
  EXPECT_GE(a.content + a.padding, 900u);
  EXPECT_EQ(Parse(frames[1], false).command, kCommandPaddingContinue);
  Frame c = Parse(frames[2], false);
  EXPECT_EQ(c.command, kCommandPaddingDirect);
  EXPECT_EQ(c.body, data);
  EXPECT_TRUE(rig.conn->WriterReplaceable());
  EXPECT_FALSE(rig.conn->WriterPossiblyReplaceable());
  auto raw = std::async(std::launch::async, [&] { return ReadN(*rig.raw_peer, 4); });
  ASSERT_FALSE(rig.conn->Write(Bytes("late")).err);
  EXPECT_EQ(raw.get(), "late");
}

// Inner traffic that is not TLS: short padding, and framing ends with the write made when the
// inspection budget is down to one chunk; then writes pass unframed on the same stream.
TEST(VisionWrite, PlainTrafficEndsPadding) {
  Rig rig = MakeRig();
  std::vector<Frame> frames;
  std::string tail;
  auto reader = std::async(std::launch::async, [&] {
    bool uuid = true;
    for (;;) {
      std::vector<uint8_t> head(uuid ? 21 : 5);
      if (net::ReadFull(*rig.peer, head).err) return;
      const uint8_t* h = head.data() + (uuid ? 16 : 0);
      std::vector<uint8_t> rest((size_t{h[1]} << 8 | h[2]) + (size_t{h[3]} << 8 | h[4]));
      if (net::ReadFull(*rig.peer, rest).err) return;
      head.insert(head.end(), rest.begin(), rest.end());
      frames.push_back(Parse(head, uuid));
      uuid = false;
      if (frames.back().command == kCommandPaddingEnd) break;
    }
    tail = ReadN(*rig.peer, 5);
  });
  int writes = 0;
  while (rig.conn->WriteFramed() && writes < 20) {
    ASSERT_FALSE(rig.conn->Write(Bytes("ping")).err);
    ++writes;
  }
  ASSERT_FALSE(rig.conn->Write(Bytes("after")).err);
  reader.get();
  EXPECT_EQ(writes, 7);  // the budget of 8 is at 1 after the seventh write
  ASSERT_EQ(frames.size(), 7u);
  for (const Frame& f : frames) EXPECT_LE(f.padding, 255u);
  EXPECT_EQ(frames.back().command, kCommandPaddingEnd);
  EXPECT_EQ(tail, "after");
  EXPECT_FALSE(rig.conn->WriteDirect());
}

// No TLS beneath: refused. An outer TLS 1.2 connection (openssl s_server held to 1.2, our
// engine's client): refused with the version text.
TEST(VisionNewConn, NeedsOuterTLS13) {
  auto [a, b] = net::deadline::Pipe();
  auto none = NewConn(a, a, kId);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrNoOuterLayer);

  if (!torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "openssl is not installed";
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  torvane::testing::Peer peer("openssl");
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{"openssl", "s_server",
                                    "-accept", "127.0.0.1:" + std::to_string(port),
                                    "-cert",   peer.Dir().Write("cert.pem", leaf.cert),
                                    "-key",    peer.Dir().Write("key.pem", leaf.key),
                                    "-tls1_2", "-quiet"};
  })) << peer.Output();
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(raw.ok());
  auto cfg = std::make_shared<tls::ClientConfig>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  auto t = tls::Client(Background(), *raw, cfg);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ((*t)->State().version, 0x0303);
  auto v = NewConn(*t, *t, kId);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "XTLS Vision based on TLS 1.3 outer connection");
  (*t)->Close();
}

}  // namespace
}  // namespace torvane::transport::vless::vision::vision_test

// Hostile peers against both ends of a session: windows broken, garbage, floods of streams,
// a bad preamble, a server that refuses a stream. Each is met by ending that session (or
// refusing that stream) without growing memory, while the other streams go on.
#include <gtest/gtest.h>

#include <future>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/protocol.h"
#include "core/transport/mux/service.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/wait.h"

namespace torvane::transport::mux::hostile_test {
namespace {

using torvane::testing::TcpPair;

std::vector<uint8_t> Smux(uint8_t ver, uint8_t cmd, uint32_t sid, size_t len) {
  std::vector<uint8_t> f{ver,
                         cmd,
                         static_cast<uint8_t>(len),
                         static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(sid),
                         static_cast<uint8_t>(sid >> 8),
                         static_cast<uint8_t>(sid >> 16),
                         static_cast<uint8_t>(sid >> 24)};
  f.resize(f.size() + len, 'x');
  return f;
}

std::vector<uint8_t> Yamux(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len,
                           size_t payload = 0) {
  std::vector<uint8_t> f{0,
                         type,
                         static_cast<uint8_t>(flags >> 8),
                         static_cast<uint8_t>(flags),
                         static_cast<uint8_t>(sid >> 24),
                         static_cast<uint8_t>(sid >> 16),
                         static_cast<uint8_t>(sid >> 8),
                         static_cast<uint8_t>(sid),
                         static_cast<uint8_t>(len >> 24),
                         static_cast<uint8_t>(len >> 16),
                         static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(len)};
  f.resize(f.size() + payload, 'y');
  return f;
}

// Whether the session closed the carrier within a few seconds: the raw end reads to its end.
bool CarrierEnds(net::Conn& raw) {
  raw.SetReadDeadline(After(seconds(10)));
  uint8_t buf[4096];
  for (;;) {
    auto r = raw.Read(buf);
    if (r.err) return !r.err.Timeout();
  }
}

TEST(MuxHostile, ServerSessionEndsOnBrokenFrames) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::vector<std::vector<uint8_t>> frames;
  };
  const std::vector<Case> cases = {
      {"smux: an unknown version", Protocol::Smux, {Smux(7, 0, 3, 0)}},
      {"smux: an unknown command", Protocol::Smux, {Smux(1, 0, 3, 0), Smux(1, 9, 3, 0)}},
      {"smux: versions mixed", Protocol::Smux, {Smux(2, 0, 3, 0), Smux(1, 2, 3, 4)}},
      {"smux v2: a window update of the wrong size",
       Protocol::Smux,
       {Smux(2, 0, 3, 0), Smux(2, 4, 3, 4)}},
      // 300 KiB on one stream that nobody reads: beyond the 256 KiB window.
      {"smux v2: data beyond the window",
       Protocol::Smux,
       {Smux(2, 0, 3, 0), Smux(2, 2, 3, 65535), Smux(2, 2, 3, 65535), Smux(2, 2, 3, 65535),
        Smux(2, 2, 3, 65535), Smux(2, 2, 3, 65535)}},
      {"h2mux: no connection preface", Protocol::H2Mux, {Smux(1, 0, 3, 40)}},
      {"yamux: an unknown version", Protocol::Yamux, {{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}}},
      {"yamux: an unknown type", Protocol::Yamux, {Yamux(9, 0, 1, 0)}},
      {"yamux: data beyond the window",
       Protocol::Yamux,
       {Yamux(1, 1, 1, 0), Yamux(0, 0, 1, 300000, 300000)}},
      // A length the window forbids is refused before any byte of it is read or held.
      {"yamux: an announced length of 4 GiB",
       Protocol::Yamux,
       {Yamux(1, 1, 1, 0), Yamux(0, 0, 1, 0xffffffff)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, carrier] = TcpPair();
    auto session = NewSession(c.protocol, carrier, false);
    ASSERT_TRUE(session.ok());
    for (const auto& f : c.frames) raw->Write(f);
    EXPECT_TRUE(CarrierEnds(*raw));
    EXPECT_TRUE((*session)->IsClosed());
    raw->Close();
  }
}

TEST(MuxHostile, StreamFloodIsCappedAndTheSessionGoesOn) {
  for (Protocol p : {Protocol::Smux, Protocol::Yamux}) {
    SCOPED_TRACE(ProtocolName(p));
    auto [raw, carrier] = TcpPair();
    auto session = NewSession(p, carrier, false);
    ASSERT_TRUE(session.ok());
    // 3000 streams opened, none accepted: the backlog holds 256, the rest are refused.
    std::vector<uint8_t> flood;
    for (uint32_t id = 1; id < 6001; id += 2) {
      auto f = p == Protocol::Smux ? Smux(1, 0, id, 0) : Yamux(1, 1, id, 0);
      flood.insert(flood.end(), f.begin(), f.end());
    }
    net::ConnPtr peer = raw;
    auto drain = std::async(std::launch::async, [peer] {  // the refusals, until the end
      uint8_t buf[65536];
      peer->SetReadDeadline(After(seconds(20)));
      while (!peer->Read(buf).err) {
      }
    });
    ASSERT_FALSE(raw->Write(flood).err);
    // The last stream is answered once the whole flood was read: a ping (yamux) or a stream
    // whose data frame (smux) then opens no stream, since the backlog is full.
    torvane::testing::Eventually([&] { return (*session)->NumStreams() >= kAcceptBacklog; });
    EXPECT_EQ((*session)->NumStreams(), kAcceptBacklog);
    EXPECT_FALSE((*session)->IsClosed());
    (*session)->Close();
    drain.get();
  }
}

TEST(MuxHostile, ServiceRefusesABadPreambleAndANestedSession) {
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{2, 1}, std::vector<uint8_t>{0, 3}, std::vector<uint8_t>{1, 1, 2}}) {
    auto [raw, carrier] = TcpPair();
    raw->Write(bad);
    EXPECT_TRUE(ServeSession(carrier, {}, {}));
    raw->Close();
  }
  // A stream that asks for a session inside the session is answered with an error.
  auto [x, y] = TcpPair();
  std::thread([y = y] { ServeSession(y, {}, {}); }).detach();
  ClientOptions o;
  o.Proto = Protocol::Yamux;
  o.Dial = [x = x](const ContextPtr&) -> Result<net::ConnPtr> { return x; };
  auto client = Client::New(o);
  auto s = client->DialStream(Background(),
                              socks5::ParseAddr(std::string(kSessionDestination) + ":444"));
  ASSERT_TRUE(s.ok());
  uint8_t b[8];
  (*s)->SetReadDeadline(After(seconds(10)));
  auto r = (*s)->Read(b);
  EXPECT_EQ(r.err.Text(), "remote error: mux: nested session refused");
  client->Reset();
}

TEST(MuxHostile, ClientSessionEndsWhenTheServerBreaksTheWindow) {
  auto [x, raw] = TcpPair();
  auto session = NewYamuxSession(x, true);
  ASSERT_TRUE(session.ok());
  auto s = (*session)->Open(Background());
  ASSERT_TRUE(s.ok());
  uint8_t hdr[12];
  raw->SetReadDeadline(After(seconds(5)));
  ASSERT_FALSE(net::ReadFull(*raw, hdr).err);  // the opening window update
  raw->Write(Yamux(0, 2, 1, 300000, 300000));
  uint8_t b[16];
  (*s)->SetReadDeadline(After(seconds(10)));
  Error err;
  for (;;) {
    auto r = (*s)->Read(b);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  EXPECT_FALSE(err.Timeout()) << err.Text();
  EXPECT_TRUE((*session)->IsClosed());
}

}  // namespace
}  // namespace torvane::transport::mux::hostile_test

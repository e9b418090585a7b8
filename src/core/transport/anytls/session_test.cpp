#include "core/transport/anytls/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/transport/anytls/client.h"
#include "testing/wait.h"

namespace torvane::transport::anytls::session_test {
namespace {

using testing::Eventually;

// Records the size of every write that reaches the connection.
class Recording final : public net::PassThroughWrapper {
 public:
  using PassThroughWrapper::PassThroughWrapper;
  net::IoResult Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu);
      sizes.push_back(p.size());
    }
    return inner_->Write(p);
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu);
    return sizes;
  }
  std::mutex mu;
  std::vector<size_t> sizes;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> FrameBytes(uint8_t cmd, uint32_t id, std::string_view payload = {}) {
  std::vector<uint8_t> f(kHeaderSize + payload.size());
  PutHeader(f.data(), cmd, id, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(f.data() + kHeaderSize, payload.data(), payload.size());
  return f;
}

struct RawFrame {
  uint8_t cmd = 0;
  uint32_t id = 0;
  std::string payload;
  Error err;
};
RawFrame ReadFrame(net::Conn& c) {
  uint8_t h[kHeaderSize];
  RawFrame f;
  if ((f.err = net::ReadFull(c, h).err)) return f;
  f.cmd = h[0];
  f.id = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  f.payload.resize(size_t(h[5]) << 8 | h[6]);
  if (!f.payload.empty())
    f.err = net::ReadFull(c, {reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()}).err;
  return f;
}

// Echoes every stream back; a stream whose first bytes are "fail" is refused.
void EchoHandler(StreamPtr s) {
  uint8_t buf[70000];
  bool first = true;
  for (;;) {
    net::IoResult r = s->Read(buf);
    if (r.n) {
      if (first && std::string_view(reinterpret_cast<char*>(buf), r.n) == "fail") {
        s->HandshakeFailure(Error::New("refused here"));
        return;
      }
      if (first) s->HandshakeSuccess();
      first = false;
      if (s->Write(std::span(buf, r.n)).err) break;
    }
    if (r.err) break;
  }
  s->Close();
}

// A server session on one end of an in-memory pipe, running in its own thread.
struct ServerEnd {
  explicit ServerEnd(net::ConnPtr conn, PaddingCellPtr padding = NewDefaultPaddingCell(),
                     Session::StreamHandler h = EchoHandler) {
    session = Session::NewServer(std::move(conn), padding, std::move(h));
    done = std::async(std::launch::async, [s = session] { s->Run(); });
  }
  ~ServerEnd() {
    session->Close();
    done.wait();
  }
  SessionPtr session;
  std::future<void> done;
};

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  net::IoResult r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  out.resize(r.n);
  return out;
}

TEST(Session, StreamsEchoAndBigWritesAreSplitIntoFrames) {
  auto [c, s] = net::deadline::Pipe();
  ServerEnd server(s);
  auto client = Session::NewClient(c, NewDefaultPaddingCell());
  client->Run();
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto st = client->OpenStream();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ((*st)->Id(), uint32_t(i + 1));
    streams.push_back(*st);
  }
  for (int i = 0; i < 3; ++i) {
    std::string msg = "hello " + std::to_string(i);
    ASSERT_FALSE(streams[i]->Write(Bytes(msg)).err);
    EXPECT_EQ(ReadN(*streams[i], msg.size()), msg);
  }
  // Over 65535 bytes in one write: several data frames, nothing lost.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  auto echoed = std::async(std::launch::async, [&] { return ReadN(*streams[0], big.size()); });
  net::IoResult w = streams[0]->Write(Bytes(big));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, big.size());
  EXPECT_TRUE(echoed.get() == big);
  EXPECT_TRUE(Eventually([&] { return client->PeerVersion() == 2; }));
  // Closing a stream twice sends one close frame; the second call gives the first's error.
  EXPECT_FALSE(streams[1]->Close());
  EXPECT_TRUE(Is(streams[1]->Close(), errors::ClosedPipe));
  uint8_t b[4];
  EXPECT_TRUE(Is(streams[1]->Read(b).err, errors::ClosedPipe));
  EXPECT_TRUE(Is(streams[1]->SetReadDeadline(Now()), errors::ClosedPipe));
  EXPECT_FALSE(streams[1]->SetWriteDeadline(Now()));
  client->Close();
  EXPECT_TRUE(Is(client->OpenStream().error(), errors::ClosedPipe));
  EXPECT_TRUE(Is(streams[2]->Read(b).err, errors::NetClosing));
}

TEST(Session, ClientWritesFollowTheScheme) {
  const std::string scheme = "stop=3\n0=30-30\n1=300-300\n2=50-50,c,50-50,c,40-40";
  auto padding = std::make_shared<PaddingCell>();
  ASSERT_TRUE(UpdatePaddingScheme(scheme, *padding));
  auto [c, s] = net::deadline::Pipe();
  auto rec = std::make_shared<Recording>(c);
  auto server_padding = std::make_shared<PaddingCell>();
  ASSERT_TRUE(UpdatePaddingScheme(scheme, *server_padding));
  ServerEnd server(s, server_padding);
  auto client = Session::NewClient(rec, padding);
  client->Run();
  auto st = client->OpenStream();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(rec->Sizes().empty());  // settings and open frame wait for the first data
  ASSERT_FALSE((*st)->Write(Bytes("0123456789")).err);
  EXPECT_EQ(ReadN(**st, 10), "0123456789");
  // Packet 1: settings, open and data frames topped up by a waste frame to exactly 300 bytes.
  ASSERT_EQ(rec->Sizes(), std::vector<size_t>{300});
  // Packet 2: 93 data bytes (100 with the header) as 50 and 50; the walk stops at the check
  // mark once nothing is left, so no waste frame of 40 follows.
  ASSERT_FALSE((*st)->Write(Bytes(std::string(93, 'y'))).err);
  EXPECT_EQ(ReadN(**st, 93), std::string(93, 'y'));
  EXPECT_EQ(rec->Sizes(), (std::vector<size_t>{300, 50, 50}));
  // A client session whose data outlast the sizes: the rest goes in one write after the walk.
  // Packet 3 reaches stop: plain frames from then on.
  ASSERT_FALSE((*st)->Write(Bytes("z")).err);
  EXPECT_EQ(ReadN(**st, 1), "z");
  EXPECT_EQ(rec->Sizes().back(), 8u);
  client->Close();
}

TEST(Session, ServerPushesItsSchemeAndAcknowledgesStreams) {
  auto [c, s] = net::deadline::Pipe();
  auto server_padding = std::make_shared<PaddingCell>();
  const std::string scheme = "stop=2\n0=10-10\n1=200-300";
  ASSERT_TRUE(UpdatePaddingScheme(scheme, *server_padding));
  ServerEnd server(s, server_padding);
  auto padding = NewDefaultPaddingCell();
  auto client = Session::NewClient(c, padding);
  client->Run();
  auto st = client->OpenStream();
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE((*st)->Write(Bytes("hi")).err);
  EXPECT_EQ(ReadN(**st, 2), "hi");
  EXPECT_TRUE(Eventually([&] { return padding->Load()->RawScheme == scheme; }));
  // A refused stream reads the server's text.
  auto refused = client->OpenStream();
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE((*refused)->Write(Bytes("fail")).err);
  uint8_t b[8];
  net::IoResult r = (*refused)->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "remote: refused here");
  // The session goes on after the acknowledgements (no watchdog fires).
  std::this_thread::sleep_for(kSynAckTimeout + std::chrono::milliseconds(500));
  EXPECT_FALSE(client->IsClosed());
  client->Close();
}

TEST(Session, UnacknowledgedStreamClosesTheSession) {
  auto [c, s] = net::deadline::Pipe();
  // A peer that says it speaks version 2 and never acknowledges an open.
  auto peer = std::async(std::launch::async, [s = net::ConnPtr(s)] {
    for (;;) {
      RawFrame f = ReadFrame(*s);
      if (f.err) return;
      if (f.cmd == kCmdSettings) {
        auto answer = FrameBytes(kCmdServerSettings, 0, "v=2");
        s->Write(answer);
      }
    }
  });
  auto client = Session::NewClient(c, NewDefaultPaddingCell());
  client->Run();
  auto first = client->OpenStream();
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Write(Bytes("x")).err);
  ASSERT_TRUE(Eventually([&] { return client->PeerVersion() == 2; }));
  auto second = client->OpenStream();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(Eventually([&] { return client->IsClosed(); }));
  s->Close();
  peer.wait();
}

// A raw client against a server session: frames as a hostile or odd peer sends them.
TEST(Session, ServerAnswersRawFrames) {
  auto [c, s] = net::deadline::Pipe();
  ServerEnd server(s);
  net::ConnPtr raw = c;
  auto send = [raw](std::vector<uint8_t> f) { ASSERT_FALSE(raw->Write(f).err); };
  // Settings without "v": no server settings come back, yet streams are accepted later. The
  // digest differs from the server's: its scheme comes back first.
  send(FrameBytes(kCmdSettings, 0, "padding-md5=00"));
  RawFrame f = ReadFrame(*c);
  EXPECT_EQ(f.cmd, kCmdUpdatePaddingScheme);
  EXPECT_EQ(f.payload, kDefaultPaddingScheme);
  // An unknown command with a payload is skipped whole; a heartbeat is answered with its id.
  send(FrameBytes(42, 9, "junk!"));
  send(FrameBytes(kCmdWaste, 0, std::string(100, '\0')));
  send(FrameBytes(kCmdPSH, 77, "for nobody"));
  send(FrameBytes(kCmdHeartRequest, 5));
  f = ReadFrame(*c);
  EXPECT_EQ(f.cmd, kCmdHeartResponse);
  EXPECT_EQ(f.id, 5u);
  // A stream opened now is served: no acknowledgement (version 0), the echo comes back.
  send(FrameBytes(kCmdSYN, 1));
  send(FrameBytes(kCmdPSH, 1, "ping"));
  f = ReadFrame(*c);
  EXPECT_EQ(f.cmd, kCmdPSH);
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.payload, "ping");
  EXPECT_FALSE(server.session->IsClosed());
}

// Data frames for one stream that arrive together reach it in one hand-off: its reader takes
// them in one read. A frame for another stream, or any other frame, ends the run first, so
// each stream's data stays in order and the close follows the data before it.
TEST(Session, FramesThatArriveTogetherReachTheStreamAtOnce) {
  struct Reads {
    std::mutex mu;
    std::map<uint32_t, std::vector<size_t>> sizes;
    std::map<uint32_t, std::string> data;
    std::map<uint32_t, Error> end;
  };
  auto reads = std::make_shared<Reads>();
  auto padding = NewDefaultPaddingCell();
  auto [c, s] = net::deadline::Pipe();
  ServerEnd server(s, padding, [reads](StreamPtr st) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      net::IoResult r = st->Read(buf);
      std::lock_guard lk(reads->mu);
      if (r.n) {
        reads->sizes[st->Id()].push_back(r.n);
        reads->data[st->Id()].append(reinterpret_cast<const char*>(buf.data()), r.n);
      }
      if (r.err) {
        reads->end[st->Id()] = r.err;
        return;
      }
    }
  });
  auto join = [](std::initializer_list<std::vector<uint8_t>> frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  // The same scheme and no version: nothing comes back to read.
  ASSERT_FALSE(c->Write(join({FrameBytes(kCmdSettings, 0, "padding-md5=" + padding->Load()->Md5),
                              FrameBytes(kCmdSYN, 1), FrameBytes(kCmdSYN, 3)}))
                   .err);
  const std::string a(1000, 'a'), b(500, 'b'), d(200, 'd');
  ASSERT_FALSE(c->Write(join({FrameBytes(kCmdPSH, 1, a), FrameBytes(kCmdPSH, 1, a),
                              FrameBytes(kCmdPSH, 1, a), FrameBytes(kCmdPSH, 3, b),
                              FrameBytes(kCmdPSH, 1, d), FrameBytes(kCmdFIN, 1)}))
                   .err);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(reads->mu);
    return reads->end.count(1) && reads->sizes.count(3);
  }));
  std::lock_guard lk(reads->mu);
  EXPECT_EQ(reads->sizes[1], (std::vector<size_t>{3000, 200}));
  EXPECT_EQ(reads->data[1], a + a + a + d);
  EXPECT_EQ(reads->sizes[3], (std::vector<size_t>{500}));
  EXPECT_TRUE(Is(reads->end[1], errors::NetClosing)) << reads->end[1].Text();
}

TEST(Session, OpenBeforeSettingsGetsTheAlert) {
  auto [c, s] = net::deadline::Pipe();
  ServerEnd server(s);
  ASSERT_FALSE(c->Write(FrameBytes(kCmdSYN, 1)).err);
  RawFrame f = ReadFrame(*c);
  EXPECT_EQ(f.cmd, kCmdAlert);
  EXPECT_EQ(f.payload, "client did not send its settings");
  EXPECT_TRUE(ReadFrame(*c).err);  // and the session ends
}

// A pool over in-memory connections, each with a server session of its own.
struct Pool {
  explicit Pool(Duration idle = {}, int min_idle = 0) {
    client = SessionClient::New(
        Background(),
        [this](const ContextPtr&) -> Result<net::ConnPtr> {
          auto [c, s] = net::deadline::Pipe();
          std::lock_guard lk(mu);
          servers.push_back(std::make_unique<ServerEnd>(s));
          ++dials;
          return c;
        },
        NewDefaultPaddingCell(), {}, idle, min_idle);
  }
  ~Pool() {
    client->Close();
    std::lock_guard lk(mu);
    servers.clear();
  }
  std::mutex mu;
  std::vector<std::unique_ptr<ServerEnd>> servers;
  int dials = 0;
  std::shared_ptr<SessionClient> client;
};

TEST(SessionClient, SessionsComeBackToTheIdleStore) {
  Pool pool;
  EXPECT_EQ(pool.client->IdleTimeout(), kIdleDefault);
  EXPECT_EQ(pool.client->CheckInterval(), kIdleDefault);
  auto a = pool.client->CreateStream(Background());
  auto b = pool.client->CreateStream(Background());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(pool.dials, 2);  // the first is in use: the second gets a session of its own
  for (auto* s : {&*a, &*b}) {
    ASSERT_FALSE((*s)->Write(Bytes("x")).err);
    EXPECT_EQ(ReadN(**s, 1), "x");
  }
  (*a)->Close();
  EXPECT_EQ(pool.client->IdleSessions(), 1u);
  auto c = pool.client->CreateStream(Background());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(pool.dials, 2);  // the third reuses the first session
  EXPECT_EQ((*c)->Id(), 2u);
  ASSERT_FALSE((*c)->Write(Bytes("y")).err);
  EXPECT_EQ(ReadN(**c, 1), "y");
  pool.client->Close();
  EXPECT_TRUE(Is(pool.client->CreateStream(Background()).error(), errors::ClosedPipe));
}

TEST(SessionClient, CleanupKeepsTheNewestMinimum) {
  Pool pool(std::chrono::seconds(6), 1);
  EXPECT_EQ(pool.client->IdleTimeout(), std::chrono::seconds(6));
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = pool.client->CreateStream(Background());
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  for (auto& s : streams) {
    ASSERT_FALSE(s->Write(Bytes("x")).err);
    EXPECT_EQ(ReadN(*s, 1), "x");
    s->Close();
  }
  EXPECT_EQ(pool.client->IdleSessions(), 3u);
  pool.client->IdleCleanupExpTime(Now() + std::chrono::seconds(1));  // all three expired
  EXPECT_EQ(pool.client->IdleSessions(), 1u);
  EXPECT_TRUE(Eventually([&] { return pool.client->Sessions() == 1; }));
  // The one kept is the newest, and its idle time restarted.
  pool.client->IdleCleanupExpTime(Now() - std::chrono::seconds(1));
  EXPECT_EQ(pool.client->IdleSessions(), 1u);
  auto again = pool.client->CreateStream(Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pool.dials, 3);
}

TEST(SessionClient, FailedDialIsWrapped) {
  auto client = SessionClient::New(
      Background(), [](const ContextPtr&) -> Result<net::ConnPtr> { return Error::New("nope"); },
      NewDefaultPaddingCell(), {}, {}, 0);
  auto s = client->CreateStream(Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to create session: nope");
  client->Close();
}

TEST(Preface, PaddingLengthFromPacketZero) {
  std::array<uint8_t, 32> d{};
  d[0] = 7;
  auto f = NewPaddingFactory(std::string(kDefaultPaddingScheme));
  auto p = BuildPreface(d, f.get());
  ASSERT_EQ(p.size(), 34u + 30u);
  EXPECT_EQ(p[0], 7);
  EXPECT_EQ(p[33], 30);
  // A check mark for packet 0 means no padding, not a huge length; a size over the packet
  // buffer gets a buffer of its own size.
  EXPECT_EQ(BuildPreface(d, NewPaddingFactory("stop=1\n0=c").get()).size(), 34u);
  EXPECT_EQ(BuildPreface(d, NewPaddingFactory("stop=1\n0=20000-20000").get()).size(), 20034u);
  EXPECT_EQ(BuildPreface(d, NewPaddingFactory("stop=1").get()).size(), 34u);
}

}  // namespace
}  // namespace torvane::transport::anytls::session_test

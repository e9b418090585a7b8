#include "core/transport/vmessmux/mux.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/common/net/addr.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/packetaddr/packetaddr.h"
#include "core/transport/vmess/memory_conn_test.h"
#include "core/transport/xudp/xudp.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/tasks_at_exit.h"

namespace torvane::transport::vmessmux::mux_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::Text;

// A connected loopback TCP pair.
using torvane::testing::TcpPair;

std::vector<uint8_t> Encoded(const Frame& f) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(AppendFrame(out, f));
  return out;
}

// Frames through the codec and back, and the metadata each form puts on the wire.
TEST(MuxFrames, RoundTrip) {
  const std::vector<uint8_t> data = {1, 2, 3};
  const GlobalId gid = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    Frame frame;
    std::vector<uint8_t> wire;  // the frame's bytes
  };
  const std::vector<Case> cases = {
      {"new tcp ipv4",
       {7, Status::New, kOptionData, Target{kNetworkTCP, "10.0.0.1", 80}, std::nullopt, data},
       {0, 12, 0, 7, 1, 1, 1, 0, 80, 1, 10, 0, 0, 1, 0, 3, 1, 2, 3}},
      {"new tcp name",
       {1, Status::New, 0, Target{kNetworkTCP, "ab.c", 443}, std::nullopt, {}},
       {0, 13, 0, 1, 1, 0, 1, 1, 187, 2, 4, 'a', 'b', '.', 'c'}},
      {"new udp ipv6 with global id",
       {0, Status::New, kOptionData, Target{kNetworkUDP, "2001:db8::1", 53}, gid, data},
       {0, 32, 0, 0, 1, 1, 2, 0, 53, 3, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
        0, 0,  0, 0, 0, 1, 1, 2, 3,  4, 5,    6, 7,    8,    0, 3, 1, 2, 3}},
      {"keep udp with address",
       {0, Status::Keep, kOptionData, Target{kNetworkUDP, "1.2.3.4", 9}, std::nullopt, data},
       {0, 12, 0, 0, 2, 1, 2, 0, 9, 1, 1, 2, 3, 4, 0, 3, 1, 2, 3}},
      {"keep tcp (the target is not sent)",
       {3, Status::Keep, kOptionData, std::nullopt, std::nullopt, data},
       {0, 4, 0, 3, 2, 1, 0, 3, 1, 2, 3}},
      {"end with error",
       {3, Status::End, kOptionError, std::nullopt, std::nullopt, {}},
       {0, 4, 0, 3, 3, 2}},
      {"keepalive", {0, Status::KeepAlive, 0, std::nullopt, std::nullopt, {}}, {0, 4, 0, 0, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = Encoded(c.frame);
    EXPECT_EQ(wire, c.wire);
    vmess::testing::MemoryConn in(wire);
    FrameReader reader(in);
    auto f = reader.Next();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->id, c.frame.id);
    EXPECT_EQ(f->status, c.frame.status);
    EXPECT_EQ(f->option, c.frame.option);
    EXPECT_EQ(f->target, c.frame.target);
    EXPECT_EQ(f->global_id, c.frame.global_id);
    EXPECT_EQ(std::vector<uint8_t>(f->data.begin(), f->data.end()),
              std::vector<uint8_t>(c.frame.data.begin(), c.frame.data.end()));
    EXPECT_TRUE(reader.Next().error() == errors::EOF_);
  }
  // Names over 255 bytes (and empty ones) are not encodable.
  std::vector<uint8_t> out;
  Frame f{1, Status::New, 0, Target{kNetworkTCP, std::string(256, 'a'), 1}, std::nullopt, {}};
  EXPECT_TRUE(Is(AppendFrame(out, f), ErrBadFrame));
  f.target->host.clear();
  EXPECT_TRUE(Is(AppendFrame(out, f), ErrBadFrame));
  EXPECT_TRUE(out.empty());
}

// What a hostile peer may send: each ends the reading with an error, and no announced length is
// trusted (a metadata length over 512 fails before anything of it is read).
TEST(MuxFrames, HostileFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    Error want;
  };
  const std::vector<Case> cases = {
      {"metadata over 512 bytes", {0xff, 0xff, 0, 1, 1, 0}, ErrBadFrame},
      {"metadata of 513 bytes", {0x02, 0x01}, ErrBadFrame},
      {"short metadata", {0, 3, 0, 1, 1}, ErrBadFrame},
      {"unknown status", {0, 4, 0, 1, 9, 0}, ErrBadFrame},
      {"status zero", {0, 4, 0, 1, 0, 0}, ErrBadFrame},
      {"new without target", {0, 4, 0, 1, 1, 0}, ErrBadFrame},
      {"unknown network", {0, 8, 0, 1, 1, 0, 7, 0, 80, 1}, ErrBadFrame},
      {"unknown address type", {0, 12, 0, 1, 1, 0, 1, 0, 80, 9, 1, 2, 3, 4}, ErrBadFrame},
      {"empty name", {0, 9, 0, 1, 1, 0, 1, 0, 80, 2, 0}, ErrBadFrame},
      {"name past the metadata", {0, 10, 0, 1, 1, 0, 1, 0, 80, 2, 9, 'a'}, ErrBadFrame},
      {"short ipv6", {0, 12, 0, 1, 1, 0, 1, 0, 80, 3, 1, 2, 3, 4}, ErrBadFrame},
      {"cut in the metadata", {0, 4, 0, 1}, errors::UnexpectedEOF},
      {"cut in the data length", {0, 4, 0, 1, 2, 1, 0}, errors::UnexpectedEOF},
      {"cut in the data", {0, 4, 0, 1, 2, 1, 0, 9, 1, 2}, errors::UnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vmess::testing::MemoryConn in(c.wire);
    FrameReader reader(in);
    auto f = reader.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(Is(f.error(), c.want)) << f.error().Text();
  }
}

// A server that echoes every TCP sub-stream and answers every datagram from its own address
// with "re:" in front.
struct EchoServer {
  // What the handlers touch lives apart from the server object: a sub-stream's task can still
  // be running when the session has returned and the test's server is gone.
  struct State {
    std::atomic<int> streams{0};
    std::mutex mu;
    std::vector<net::ConnPtr> held;
    GlobalId global_id{};
  };
  explicit EchoServer(Limits limits = {}) {
    auto [c, s] = TcpPair();
    client_end = c;
    done = std::async(std::launch::async, [s = s, limits, st = state] {
      return Session::Serve(
          s,
          [st](net::ConnPtr sub, const Target& t) {
            ++st->streams;
            if (t.host == "slow.test") {
              std::lock_guard lk(st->mu);
              st->held.push_back(sub);  // never read
              return;
            }
            std::vector<uint8_t> buf(32 * 1024);
            for (;;) {
              auto r = sub->Read(buf);
              if (r.n && sub->Write(std::span(buf.data(), r.n)).err) break;
              if (r.err) break;
            }
            sub->CloseWrite();
            sub->Close();
          },
          [st](net::PacketConnPtr pc, const Target&, const std::optional<GlobalId>& id) {
            if (id) st->global_id = *id;
            std::vector<uint8_t> buf(65535);
            for (;;) {
              net::Addr from;
              auto r = pc->ReadFrom(buf, from);
              if (r.err) break;
              std::string answer = "re:" + Text(std::span(buf.data(), r.n));
              pc->WriteTo(Bytes(answer), from);
            }
            pc->Close();
          },
          limits);
    });
  }
  ~EchoServer() {
    {
      std::lock_guard lk(state->mu);
      for (auto& h : state->held) h->Close();
      state->held.clear();  // the streams hold their session, whose handlers hold the state
    }
    client_end->Close();
    if (done.valid()) done.wait();
  }
  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<int>& streams = state->streams;
  GlobalId& global_id = state->global_id;
  net::ConnPtr client_end;
  std::future<Error> done;
};

// Many sub-streams at once on one session, each echoed whole and in order, and then ended.
TEST(MuxSession, ManySubStreamsAtOnce) {
  EchoServer server;
  auto session = Session::Client(server.client_end);
  constexpr int kStreams = 300;
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < kStreams; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      auto c = session->Open({kNetworkTCP, "echo.test", static_cast<uint16_t>(i + 1)});
      if (!c.ok()) return false;
      std::vector<uint8_t> data(20000 + i * 37);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
      (*c)->SetDeadline(After(std::chrono::seconds(20)));
      auto w = std::async(std::launch::async, [&] {
        auto r = (*c)->Write(data);
        (*c)->CloseWrite();
        return r.err;
      });
      std::vector<uint8_t> got(data.size());
      auto rf = net::ReadFull(**c, got);
      bool ok = !rf.err && got == data;
      uint8_t one[1];
      auto last = (*c)->Read(one);
      auto we = w.get();
      if (!ok || last.err != errors::EOF_ || we)
        ADD_FAILURE() << i << ": read " << rf.err.Text() << " last " << last.err.Text() << " write "
                      << we.Text();
      ok = ok && last.err == errors::EOF_ && !we;
      (*c)->Close();
      return ok;
    }));
  }
  int good = 0;
  for (auto& r : runs) good += r.get();
  EXPECT_EQ(good, kStreams);
  EXPECT_EQ(server.streams.load(), kStreams);
  session->Close();
}

// A sub-stream whose reader never reads holds the session's reader for a bounded time only:
// then it is reset, and the other sub-streams of the session carry on.
TEST(MuxSession, SlowSubStreamIsResetOthersGoOn) {
  Limits limits;
  limits.stream_buffer = 64 * 1024;
  limits.slow_wait = std::chrono::milliseconds(300);
  EchoServer server(limits);
  auto session = Session::Client(server.client_end);
  auto slow = session->Open({kNetworkTCP, "slow.test", 1});
  ASSERT_TRUE(slow.ok());
  std::vector<uint8_t> flood(1 << 20, 'x');
  auto flooding = std::async(std::launch::async, [&] { return (*slow)->Write(flood); });
  uint8_t b[16];
  (*slow)->SetReadDeadline(After(std::chrono::seconds(20)));
  auto r = (*slow)->Read(b);
  EXPECT_TRUE(Is(r.err, ErrStreamReset)) << r.err.Text();
  flooding.get();
  auto other = session->Open({kNetworkTCP, "echo.test", 2});
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*other)->Write(Bytes("still here")).err);
  std::vector<uint8_t> got(10);
  (*other)->SetReadDeadline(After(std::chrono::seconds(10)));
  EXPECT_FALSE(net::ReadFull(**other, got).err);
  EXPECT_EQ(Text(got), "still here");
  session->Close();
}

// Raw frames from a hostile client: an id opened twice refuses both, past the cap a new one is
// refused, data for an unknown id is answered with an end; the session itself goes on, and a
// malformed frame then ends it.
TEST(MuxSession, HostileClient) {
  Limits limits;
  limits.max_streams = 2;
  EchoServer server(limits);
  net::Conn& c = *server.client_end;
  auto send = [&](const Frame& f) { ASSERT_FALSE(c.Write(Encoded(f)).err); };
  const Target t{kNetworkTCP, "echo.test", 7};
  send({5, Status::New, kOptionData, t, std::nullopt, Bytes("a")});
  send({5, Status::New, kOptionData, t, std::nullopt, Bytes("b")});  // reused id
  send({6, Status::New, 0, t, std::nullopt, {}});
  send({8, Status::New, 0, t, std::nullopt, {}});
  send({9, Status::New, 0, t, std::nullopt, {}});  // over the cap of two
  send({40, Status::Keep, kOptionData, std::nullopt, std::nullopt, Bytes("who")});
  send({6, Status::Keep, kOptionData, std::nullopt, std::nullopt, Bytes("six")});

  FrameReader reader(c);
  c.SetReadDeadline(After(std::chrono::seconds(10)));
  std::map<uint16_t, std::string> seen;  // per id: 'E' error end, 'e' end, data otherwise
  while (!seen.count(6) || seen[6].find("six") == std::string::npos || !seen.count(9) ||
         !seen.count(40) || !seen.count(5)) {
    auto f = reader.Next();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    if (f->status == Status::End)
      seen[f->id] += (f->option & kOptionError) ? "E" : "e";
    else
      seen[f->id] += Text(f->data);
  }
  EXPECT_NE(seen[5].find('E'), std::string::npos) << seen[5];  // the reused id is refused
  EXPECT_EQ(seen[9], "E");
  EXPECT_EQ(seen[40], "E");
  EXPECT_EQ(seen.count(8), 0u);  // within the cap once 5 was dropped
  EXPECT_EQ(seen[6], "six");
  // A malformed frame ends the session: the carrier is closed.
  ASSERT_FALSE(c.Write(std::vector<uint8_t>{0, 4, 0, 1, 9, 0}).err);
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) break;
  }
  EXPECT_TRUE(Is(server.done.get(), ErrBadFrame));
}

// XUDP: every datagram names its destination, answers name their source; the first carries
// the global id.
TEST(MuxSession, XudpAddresses) {
  EchoServer server;
  const GlobalId gid = xudp::GlobalIdOf(*net::IP::Parse("192.0.2.1"), 5353, "192.0.2.1:5353");
  EXPECT_EQ(gid, xudp::GlobalIdOf(*net::IP::Parse("192.0.2.1"), 5353, "192.0.2.1:5353"));
  EXPECT_EQ(xudp::GlobalIdOf(*net::IP::Parse("192.0.2.1"), 0, "192.0.2.1:0"), GlobalId{});
  EXPECT_EQ(xudp::GlobalIdOf(net::IP(), 53, ":53"), GlobalId{});
  auto first = net::Addr::UDP(*net::AddrPort::Parse("10.1.1.1:53"));
  xudp::PacketConn pc(server.client_end, first, gid);
  pc.SetReadDeadline(After(std::chrono::seconds(10)));
  for (const char* to : {"10.1.1.1:53", "10.2.2.2:5000", "[2001:db8::9]:7"}) {
    SCOPED_TRACE(to);
    auto addr = net::Addr::UDP(*net::AddrPort::Parse(to));
    ASSERT_FALSE(pc.WriteTo(Bytes(std::string("q ") + to), addr).err);
    uint8_t buf[256];
    net::Addr from;
    auto r = pc.ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(Text(std::span(buf, r.n)), std::string("re:q ") + to);
    EXPECT_EQ(from.AddrPort(), addr.AddrPort());
  }
  EXPECT_EQ(server.global_id, gid);
  // A datagram longer than the buffer waits, whole, for a larger one.
  ASSERT_FALSE(pc.WriteTo(std::vector<uint8_t>(3000, 'z'), first).err);
  uint8_t small[100];
  net::Addr from;
  EXPECT_TRUE(pc.ReadFrom(small, from).err == errors::ShortBuffer);
  std::vector<uint8_t> big(4000);
  EXPECT_EQ(pc.ReadFrom(big, from).n, 3003u);
  pc.Close();
}

TEST(PacketAddr, Codec) {
  struct Case {
    const char* addr;
    std::vector<uint8_t> head;
  };
  for (const Case& c : std::vector<Case>{
           {"1.2.3.4:53", {0, 53, 1, 1, 2, 3, 4}},
           {"[::1]:443", {1, 187, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}) {
    SCOPED_TRACE(c.addr);
    auto to = net::Addr::UDP(*net::AddrPort::Parse(c.addr));
    auto d = packetaddr::Encode(to, Bytes("hi"));
    ASSERT_TRUE(d.ok());
    std::vector<uint8_t> want = c.head;
    want.push_back('h');
    want.push_back('i');
    EXPECT_EQ(*d, want);
    auto back = packetaddr::Decode(*d);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first.AddrPort(), to.AddrPort());
    EXPECT_EQ(back->second, c.head.size());
  }
  EXPECT_FALSE(packetaddr::Encode(net::Addr("udp", "name.test:53"), Bytes("x")).ok());
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 53}, std::vector<uint8_t>{0, 53, 1, 1},
                                   std::vector<uint8_t>{0, 53, 3, 1, 2, 3, 4}})
    EXPECT_FALSE(packetaddr::Decode(bad).ok());
}

}  // namespace
}  // namespace torvane::transport::vmessmux::mux_test

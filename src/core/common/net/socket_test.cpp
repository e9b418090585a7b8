#include "core/common/net/socket.h"
#include "testing/blocked.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace torvane::net::socket_test {
namespace {

using namespace std::chrono_literals;

using testing::Bytes;

struct TCPPair {
  std::shared_ptr<TCPListener> ln;
  std::shared_ptr<TCPConn> client;  // dialed side
  std::shared_ptr<TCPConn> server;  // accepted side
};

TCPPair MakePair() {
  TCPPair p;
  auto ln = ListenTCP("tcp", *AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(ln.ok()) << ln.error().Text();
  p.ln = *ln;
  auto c = DialTCP(Background(), AddrPort(), p.ln->Address().AddrPort());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  p.client = *c;
  auto s = p.ln->AcceptTCP();
  EXPECT_TRUE(s.ok()) << s.error().Text();
  p.server = *s;
  return p;
}

std::string PairText(const Conn& c) {
  return c.LocalAddr().String() + "->" + c.RemoteAddr().String();
}

int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST(SocketTest, ReadDeadlineSetFromAnotherThreadWakesBlockedRead) {
  auto p = MakePair();
  std::promise<std::pair<IoResult, TimePoint>> done;
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = testing::ThreadId();
    uint8_t buf[16];
    IoResult r = p.server->Read(buf);
    done.set_value({r, Now()});
  });
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));
  TimePoint set_at = Now();
  ASSERT_FALSE(p.server->SetReadDeadline(set_at));
  auto [r, returned_at] = done.get_future().get();
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, errors::Timeout));
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_EQ(r.err.Text(), "read tcp " + PairText(*p.server) + ": i/o timeout");
  EXPECT_LT(returned_at - set_at, 200ms);

  // Clearing the deadline makes the connection usable again.
  ASSERT_FALSE(p.server->SetReadDeadline(kNoDeadline));
  ASSERT_FALSE(p.client->Write(Bytes("x")).err);
  uint8_t b;
  EXPECT_EQ(p.server->Read({&b, 1}).n, 1u);
}

TEST(SocketTest, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  auto p = MakePair();
  ASSERT_FALSE(p.client->Write(Bytes("data")).err);
  ASSERT_FALSE(p.server->SetDeadline(Now() - 1s));
  uint8_t buf[8];
  IoResult r = p.server->Read(buf);
  EXPECT_TRUE(Is(r.err, errors::Timeout)) << r.err.Text();
  IoResult w = p.server->Write(Bytes("y"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Text(), "write tcp " + PairText(*p.server) + ": i/o timeout");
}

TEST(SocketTest, DeadlineMovedLaterWhileBlockedIsHonoured) {
  auto p = MakePair();
  ASSERT_FALSE(p.server->SetReadDeadline(After(100ms)));
  std::promise<IoResult> done;
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = testing::ThreadId();
    uint8_t buf[16];
    done.set_value(p.server->Read(buf));
  });
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));
  ASSERT_FALSE(p.server->SetReadDeadline(After(10s)));
  std::this_thread::sleep_for(150ms);  // past the first deadline
  ASSERT_FALSE(p.client->Write(Bytes("late")).err);
  IoResult r = done.get_future().get();
  reader.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 4u);
}

TEST(SocketTest, CloseFromAnotherThreadEndsBlockedReadAndAccept) {
  auto p = MakePair();
  std::promise<IoResult> read_done;
  std::promise<Error> accept_done;
  std::atomic<pid_t> reader_tid{0}, acceptor_tid{0};
  std::thread reader([&] {
    reader_tid = testing::ThreadId();
    uint8_t buf[16];
    read_done.set_value(p.server->Read(buf));
  });
  std::thread acceptor([&] {
    acceptor_tid = testing::ThreadId();
    auto c = p.ln->Accept();
    accept_done.set_value(c.ok() ? Error() : c.error());
  });
  EXPECT_TRUE(
      testing::Eventually([&] { return reader_tid.load() != 0 && acceptor_tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(reader_tid));
  EXPECT_TRUE(testing::WaitBlocked(acceptor_tid));
  std::string pair = PairText(*p.server);
  std::string ln_addr = p.ln->Address().String();
  ASSERT_FALSE(p.server->Close());
  ASSERT_FALSE(p.ln->Close());
  IoResult r = read_done.get_future().get();
  Error a = accept_done.get_future().get();
  reader.join();
  acceptor.join();
  EXPECT_TRUE(Is(r.err, errors::NetClosing));
  EXPECT_EQ(r.err.Text(), "read tcp " + pair + ": use of closed network connection");
  EXPECT_TRUE(Is(a, errors::NetClosing));
  EXPECT_EQ(a.Text(), "accept tcp " + ln_addr + ": use of closed network connection");

  // Every later call, and a second Close, reports the same.
  EXPECT_TRUE(Is(p.server->Write(Bytes("x")).err, errors::NetClosing));
  EXPECT_TRUE(Is(p.server->Close(), errors::NetClosing));
  EXPECT_TRUE(Is(p.server->SetDeadline(Now()), errors::NetClosing));
  EXPECT_EQ(p.server->SystemFd(), -1);
  // The peer sees the end of the stream.
  uint8_t b;
  EXPECT_TRUE(Is(p.client->Read({&b, 1}).err, errors::EOF_));
}

// Pause is how Accept backs off when the descriptor table is full (the queued connection keeps
// the listener readable, so waiting for readiness would spin): it waits out its time although
// the socket is ready, and ends early on Close from another thread and on a passed deadline.
TEST(SocketTest, PauseIgnoresReadinessButNotCloseOrDeadline) {
  auto p = MakePair();
  ASSERT_FALSE(p.client->Write(Bytes("ready")).err);  // the server side is readable from now on
  NetFD& fd = p.server->Core().fd();
  auto t0 = Clock::now();
  EXPECT_FALSE(fd.Pause(NetFD::kRead, 30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);

  ASSERT_FALSE(p.server->SetReadDeadline(After(20ms)));
  Error e = fd.Pause(NetFD::kRead, 10s);
  EXPECT_TRUE(Is(e, errors::Timeout)) << e.Text();
  ASSERT_FALSE(p.server->SetReadDeadline(kNoDeadline));

  std::promise<Error> paused;
  std::atomic<pid_t> tid{0};
  std::thread pauser([&] {
    tid = testing::ThreadId();
    paused.set_value(fd.Pause(NetFD::kRead, 10s));
  });
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));
  ASSERT_FALSE(p.server->Close());
  e = paused.get_future().get();
  pauser.join();
  EXPECT_TRUE(Is(e, errors::NetClosing)) << e.Text();
}

TEST(SocketTest, HalfCloseDeliversEOFWhileOtherDirectionFlows) {
  auto p = MakePair();
  ASSERT_FALSE(p.client->Write(Bytes("request")).err);
  ASSERT_FALSE(p.client->CloseWrite());
  std::string got;
  uint8_t buf[64];
  for (;;) {
    IoResult r = p.server->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text();
      EXPECT_EQ(r.err, errors::EOF_);  // the end of stream itself, not wrapped
      break;
    }
  }
  EXPECT_EQ(got, "request");
  // The server can still answer, and the client still reads.
  ASSERT_FALSE(p.server->Write(Bytes("response")).err);
  ASSERT_FALSE(p.server->CloseWrite());
  got.clear();
  for (;;) {
    IoResult r = p.client->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, "response");
  // Writing on the shut side fails.
  EXPECT_TRUE(p.client->Write(Bytes("more")).err);
}

TEST(SocketTest, WriteLoopsUntilAllWrittenAndTimesOutWithPartialCount) {
  auto p = MakePair();
  std::vector<uint8_t> big(8 << 20);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  std::thread reader([&] {
    std::vector<uint8_t> got;
    got.reserve(big.size());
    uint8_t buf[65536];
    while (got.size() < big.size()) {
      IoResult r = p.server->Read(buf);
      if (r.err) break;
      got.insert(got.end(), buf, buf + r.n);
    }
    EXPECT_EQ(got, big);
  });
  IoResult w = p.client->Write(big);
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, big.size());
  reader.join();

  // Nobody reads now: the write fills the buffers and then hits its deadline, reporting what
  // went out before.
  // Loopback buffers can grow to several MiB each way, so the write is far larger than both.
  std::vector<uint8_t> huge(64 << 20);
  ASSERT_FALSE(p.client->SetWriteDeadline(After(100ms)));
  w = p.client->Write(huge);
  EXPECT_TRUE(Is(w.err, errors::Timeout)) << w.err.Text();
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, huge.size());
}

TEST(SocketTest, DialRefusedAndAddressErrors) {
  auto ln = *ListenTCP("tcp4", *AddrPort::Parse("127.0.0.1:0"));
  std::string addr = ln->Address().String();
  ln->Close();
  auto c = Dial(Background(), "tcp", addr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connection refused");
  EXPECT_EQ(ErrnoOf(c.error()), ECONNREFUSED);

  struct Case {
    const char* network;
    const char* address;
    const char* text;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"tcp", "127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
      {"tcp", "127.0.0.1:http", "dial tcp: address http: invalid port"},
      {"tcp4", "[::1]:80", "dial tcp4: address [::1]:80: no suitable address found"},
      {"tcp", "example.com:80",
       "dial tcp: lookup example.com: host names need a resolver; give an IP address"},
      {"sctp", "127.0.0.1:80", "dial sctp: unknown network sctp"},
  };
  for (const auto& k : cases) {
    auto r = Dial(Background(), k.network, k.address);
    ASSERT_FALSE(r.ok()) << k.address;
    EXPECT_EQ(r.error().Text(), k.text);
  }

  auto busy = *ListenTCP("tcp4", *AddrPort::Parse("127.0.0.1:0"));
  std::string busy_addr = busy->Address().String();
  auto again = Listen("tcp4", busy_addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "listen tcp4 " + busy_addr + ": address already in use");
}

// A listener whose accept queue is full drops further connection attempts, so a dial to it
// stays in progress until its context ends.
struct StuckListener {
  int fd = -1;
  AddrPort addr;
  std::vector<ConnPtr> fillers;
  StuckListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd, 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    addr = AddrPort(IP::V4(127, 0, 0, 1), ntohs(sin.sin_port));
    // Fill the queue; these complete at once.
    for (int i = 0; i < 2; i++) {
      auto [ctx, cancel] = WithTimeout(Background(), 50ms);
      if (auto c = DialTCP(ctx, AddrPort(), addr)) fillers.push_back(*c);
      cancel();
    }
  }
  ~StuckListener() { ::close(fd); }
};

TEST(SocketTest, DialEndsPromptlyWhenContextIsCanceled) {
  StuckListener stuck;
  auto [ctx, cancel] = WithCancel(Background());
  const pid_t dialer = testing::ThreadId();
  std::thread canceller([&, cancel = cancel] {
    testing::WaitBlocked(dialer);  // the dial waits for the stuck listener
    cancel();
  });
  TimePoint start = Now();
  auto c = DialTCP(ctx, AddrPort(), stuck.addr);
  Duration took = Now() - start;
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "dial tcp " + stuck.addr.String() + ": operation was canceled");
  EXPECT_TRUE(Is(c.error(), errors::Canceled));
  EXPECT_LT(took, 2s);

  // A context that has already ended does not even start.
  auto again = Dial(ctx, "tcp", stuck.addr.String());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), errors::Canceled));
}

TEST(SocketTest, DialHonoursContextDeadline) {
  StuckListener stuck;
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  TimePoint start = Now();
  auto c = DialTCP(ctx, AddrPort(), stuck.addr);
  Duration took = Now() - start;
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "dial tcp " + stuck.addr.String() + ": i/o timeout");
  EXPECT_TRUE(c.error().Timeout());
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
}

TEST(SocketTest, UDPRoundTripConnectedAndUnconnected) {
  auto server = ListenUDP("udp4", *AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto s = *server;
  auto dialed = Dial(Background(), "udp", s->LocalAddr().String());
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  ConnPtr client = *dialed;
  EXPECT_EQ(client->RemoteAddr().String(), s->LocalAddr().String());
  EXPECT_EQ(client->RemoteAddr().Network(), "udp");
  // A mapped IPv4 destination is dialled, and shown, as IPv4.
  auto mapped = Dial(Background(), "udp",
                     "[::ffff:127.0.0.1]:" + std::to_string(s->LocalAddr().AddrPort().Port()));
  ASSERT_TRUE(mapped.ok()) << mapped.error().Text();
  EXPECT_EQ((*mapped)->RemoteAddr().String(), s->LocalAddr().String());

  ASSERT_FALSE(client->Write(Bytes("ping")).err);
  uint8_t buf[64];
  Addr from;
  IoResult r = s->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
  EXPECT_EQ(from.Network(), "udp");
  EXPECT_EQ(from.String(), client->LocalAddr().String());

  ASSERT_EQ(s->WriteTo(Bytes("pong!"), from).n, 5u);
  r = client->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong!");

  // Datagram boundaries hold, and an empty datagram is a read of 0 bytes, not an end.
  ASSERT_FALSE(s->WriteTo({}, from).err);
  r = client->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);

  auto* udp = dynamic_cast<UDPConn*>(client.get());
  ASSERT_NE(udp, nullptr);
  IoResult w = udp->WriteTo(Bytes("x"), s->LocalAddr());
  EXPECT_EQ(w.err.Text(), "write udp " + client->LocalAddr().String() + "->" +
                              s->LocalAddr().String() +
                              ": use of WriteTo with pre-connected connection");

  ASSERT_FALSE(s->SetReadDeadline(After(20ms)));
  r = s->ReadFrom(buf, from);
  EXPECT_EQ(r.err.Text(), "read udp4 " + s->LocalAddr().String() + ": i/o timeout");
}

// A datagram longer than the reader's buffer is dropped, not handed on cut short; the next
// datagram that fits is read. Both the connected and the unconnected read behave so.
TEST(SocketTest, UDPDatagramLongerThanTheBufferIsDropped) {
  auto s = *ListenUDP("udp4", *AddrPort::Parse("127.0.0.1:0"));
  ConnPtr client = *Dial(Background(), "udp", s->LocalAddr().String());
  std::vector<uint8_t> big(30000, 'x');
  std::vector<uint8_t> buf(16384);
  Addr from;
  ASSERT_FALSE(client->Write(big).err);
  ASSERT_FALSE(client->Write(Bytes("small")).err);
  IoResult r = s->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "small");
  // A datagram exactly as long as the buffer still fits.
  std::vector<uint8_t> exact(buf.size(), 'y');
  ASSERT_FALSE(s->WriteTo(big, from).err);
  ASSERT_FALSE(s->WriteTo(exact, from).err);
  r = client->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, exact.size());
}

TEST(SocketTest, UDPWildcardTakesBothFamilies) {
  auto ln = ListenPacket("udp", ":0");
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  PacketConnPtr s = *ln;
  uint16_t port = s->LocalAddr().AddrPort().Port();
  auto c = DialUDP(AddrPort(), AddrPort(IP::V4(127, 0, 0, 1), port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("v4")).err);
  uint8_t buf[16];
  Addr from;
  ASSERT_FALSE(s->SetReadDeadline(After(2s)));
  IoResult r = s->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  // An IPv4 sender shows as IPv4, and an IPv4 destination works on the shared socket.
  EXPECT_TRUE(from.AddrPort().Addr().Is4()) << from.String();
  ASSERT_FALSE(s->WriteTo(Bytes("back"), from).err);
  ASSERT_FALSE((*c)->SetReadDeadline(After(2s)));
  r = (*c)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "back");
}

TEST(SocketTest, UnixStreamListenDialAndCleanup) {
  testing::TempDir dir("unix");
  std::string path = dir / "s.sock";
  auto ln = Listen("unix", path);
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  auto c = Dial(Background(), "unix", path);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*c)->Write(Bytes("hello")).err);
  ASSERT_FALSE((*c)->CloseWrite());
  uint8_t buf[16];
  IoResult r = (*s)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  EXPECT_TRUE(Is((*s)->Read(buf).err, errors::EOF_));
  EXPECT_EQ((*c)->RemoteAddr().String(), path);
  EXPECT_EQ((*c)->LocalAddr().String(), "@");  // unnamed client socket

  ASSERT_FALSE((*s)->SetReadDeadline(Now()));
  EXPECT_EQ((*s)->Read(buf).err.Text(), "read unix " + path + "->@: i/o timeout");

  ASSERT_FALSE((*ln)->Close());
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the socket file is gone
  auto gone = Dial(Background(), "unix", path);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "dial unix " + path + ": no such file or directory");

  // Abstract names need no file.
  std::string abstract = "@torvane-test-" + std::to_string(getpid());
  auto aln = ListenUnix(abstract);
  ASSERT_TRUE(aln.ok()) << aln.error().Text();
  auto ac = DialUnix(Background(), abstract);
  ASSERT_TRUE(ac.ok()) << ac.error().Text();
  auto as = (*aln)->AcceptUnix();
  ASSERT_TRUE(as.ok());
  EXPECT_EQ((*as)->LocalAddr().String(), abstract);
}

TEST(SocketTest, WrapExistingDescriptors) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto a = ConnFromFd(sv[0]);
  auto b = ConnFromFd(sv[1]);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->Write(Bytes("abc")).err);
  uint8_t buf[8];
  EXPECT_EQ((*b)->Read(buf).n, 3u);
  ASSERT_FALSE((*b)->SetReadDeadline(After(10ms)));
  EXPECT_TRUE(
      Is((*b)->Read(buf).err, errors::Timeout));  // blocking waits work: it is non-blocking now

  auto ln = *ListenTCP("tcp4", *AddrPort::Parse("127.0.0.1:0"));
  int dupfd = ::dup(ln->SystemFd());
  auto wrapped = ListenerFromFd(dupfd);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Text();
  EXPECT_EQ((*wrapped)->Address().String(), ln->Address().String());
  EXPECT_FALSE(ConnFromFd(::dup(ln->SystemFd())).ok());  // a listening socket is no connection

  int notsock = ::dup(0);
  auto bad = ConnFromFd(notsock);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "file file+net " + std::to_string(notsock) + ": socket operation on non-socket");
}

TEST(SocketTest, ListenWildcardAndLocalhost) {
  auto any = Listen("tcp", ":0");
  ASSERT_TRUE(any.ok()) << any.error().Text();
  uint16_t port = (*any)->Address().AddrPort().Port();
  // One socket serves IPv4 (and IPv6 where the system has it).
  auto c = Dial(Background(), "tcp4", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*any)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->RemoteAddr().String(), (*c)->LocalAddr().String());  // IPv4 peer shown as IPv4

  auto lo = Listen("tcp", "localhost:0");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ((*lo)->Address().AddrPort().Addr(), IP::V4(127, 0, 0, 1));
}

// Accepted sockets take TCP_NODELAY over from the listener, and each shows the address it was
// reached at: the listener's own when it is bound to one address, the one the client dialed
// when it listens on every address. Several accepts each, as the first one learns what the
// later ones may skip.
TEST(SocketTest, AcceptedSocketsHaveNoDelayAndTheAddressTheyWereReachedAt) {
  struct Case {
    const char* listen;
    const char* dial_host;
  };
  for (const Case& tc : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{":0", "127.0.0.1"},
                         Case{":0", "127.0.0.2"}, Case{"0.0.0.0:0", "127.0.0.3"}}) {
    SCOPED_TRACE(std::string(tc.listen) + " dialed at " + tc.dial_host);
    auto ln = Listen("tcp", tc.listen);
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    const std::string target =
        std::string(tc.dial_host) + ":" + std::to_string((*ln)->Address().AddrPort().Port());
    for (int i = 0; i < 3; ++i) {
      auto c = Dial(Background(), "tcp4", target);
      ASSERT_TRUE(c.ok()) << c.error().Text();
      EXPECT_EQ((*c)->RemoteAddr().String(), target);
      auto s = (*ln)->Accept();
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ((*s)->LocalAddr().String(), target);
      EXPECT_EQ((*s)->RemoteAddr().String(), (*c)->LocalAddr().String());
      for (const ConnPtr& side : {*c, *s}) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_TRUE(side->WithSystemFd(
            [&](int fd) { ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len); }));
        EXPECT_NE(on, 0) << side->LocalAddr().String();
      }
      (*c)->Close();
      (*s)->Close();
    }
    (*ln)->Close();
  }
}

// Closing from one thread while others read, write and set deadlines must end every call with an
// error, never touch a reused descriptor, and leak nothing.
TEST(SocketTest, CloseRacesWithCallsConcurrent) {
  ThreadWakeFd();  // this thread keeps its wake-up descriptor; count without it changing
  int before = OpenFdCount();
  std::mt19937 rng(7);
  for (int round = 0; round < 60; round++) {
    auto p = MakePair();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      uint8_t buf[4096];
      while (!p.server->Read(buf).err) {
      }
    });
    threads.emplace_back([&] {
      std::vector<uint8_t> chunk(16384, 1);
      while (!p.server->Write(chunk).err) {
      }
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (p.server->SetDeadline(After(1s))) break;
      }
    });
    threads.emplace_back([&] {
      uint8_t buf[4096];
      while (!p.client->Read(buf).err) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    p.server->Close();
    stop = true;
    p.client->Close();
    for (auto& t : threads) t.join();
    p.ln->Close();
  }
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace torvane::net::socket_test

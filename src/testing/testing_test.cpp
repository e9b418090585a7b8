// The test-support library: reserved ports stay away from other binds, ownership of a port is
// told per process, peers come up on their own port and go with their workers, and the ECH
// keys PEM is laid out as servers read it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/common/net/socket.h"
#include "testing/blocked.h"
#include "testing/ech_key.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::testing::testing_test {
namespace {

int BindLoopback(int type, uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(ReservePort, HeldFromOtherBindsButTakenByAReusingListener) {
  // The UDP picker hands out held numbers too: no picker gives one number to two tests, which
  // would then meet on it in UDP (a server allowing reuse is joined, and loses datagrams).
  std::set<uint16_t> held;
  for (int i = 0; i < 10; ++i) held.insert(ReservePort());
  for (int i = 0; i < 10; ++i) held.insert(UdpPort());
  EXPECT_EQ(held.size(), 20u);
  // bind(0) elsewhere (another test binary) never gets a held port.
  for (int i = 0; i < 3000; ++i) {
    int fd = BindLoopback(SOCK_STREAM, 0, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(held.count(PortOf(fd)), 0u) << PortOf(fd);
    ::close(fd);
  }
  const uint16_t port = *held.begin();
  EXPECT_LT(BindLoopback(SOCK_STREAM, port, false), 0) << "a plain bind must not take a held port";
  auto ln = net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  EXPECT_TRUE(ListensOn(getpid(), port));
  (*ln)->Close();
  EXPECT_FALSE(ListensOn(getpid(), port));
}

TEST(ListensOn, TellsTheOwnerApartAndTheProtocol) {
  // Another process, leading a group of its own, started before the socket exists so that it
  // does not inherit it.
  pid_t other = ::fork();
  if (other == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(other, other);
  int udp = BindLoopback(SOCK_DGRAM, 0, false);
  ASSERT_GE(udp, 0);
  const uint16_t port = PortOf(udp);
  EXPECT_TRUE(ListensOn(getpid(), port, Proto::UDP));
  EXPECT_FALSE(ListensOn(getpid(), port, Proto::TCP));
  EXPECT_FALSE(ListensOn(other, port, Proto::UDP));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(udp);
  EXPECT_FALSE(ListensOn(getpid(), port, Proto::UDP));
}

TEST(WaitBlocked, TellsABlockedReaderFromABusyThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> reader{0}, spinner{0};
  std::atomic<bool> stop{false};
  std::thread r([&] {
    reader = ThreadId();
    char c;
    (void)!::read(fds[0], &c, 1);
  });
  std::thread s([&] {
    spinner = ThreadId();
    while (!stop) {
    }
  });
  while (!reader || !spinner) std::this_thread::yield();
  EXPECT_TRUE(WaitBlocked(reader));
  EXPECT_FALSE(WaitBlocked(spinner, std::chrono::milliseconds(100)));
  stop = true;
  (void)!::write(fds[1], "x", 1);
  r.join();
  s.join();
  EXPECT_FALSE(WaitBlocked(reader, std::chrono::milliseconds(50)));  // gone
  ::close(fds[0]);
  ::close(fds[1]);
}

// Alive and not a zombie waiting for init to reap it.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// python3 stands in for a peer program: it listens on the port it is told.
Peer::Command PythonServer(const TempDir& dir, bool fork_worker = false) {
  return [&dir, fork_worker](uint16_t port) {
    std::string script = dir.Write(
        "serve.py",
        "import os, socket, sys, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "s.listen()\n" +
            std::string(
                fork_worker
                    ? "if os.fork() == 0:\n    open(sys.argv[2], 'w').write(str(os.getpid()))\n"
                    : "") +
            "time.sleep(60)\n");
    return std::vector<std::string>{"python3", script, std::to_string(port), dir / "worker"};
  };
}

TEST(Peer, ComesUpOnAPortOfItsOwnAndStopsWithItsWorkers) {
  if (!HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 is not installed";
  std::string folder;
  pid_t worker = 0;
  {
    Peer peer("peer-test");
    folder = peer.Dir().Path();
    ASSERT_TRUE(peer.Start(PythonServer(peer.Dir(), true))) << peer.Output();
    EXPECT_TRUE(ListensOn(peer.Pid(), peer.Port()));
    EXPECT_FALSE(ListensOn(getpid(), peer.Port()));
    for (int i = 0; i < 500 && peer.Dir().Read("worker").empty(); ++i) usleep(10000);
    worker = std::stoi(peer.Dir().Read("worker"));
    EXPECT_TRUE(Alive(worker));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The worker was in the peer's process group: it went with it.
  for (int i = 0; i < 500 && Alive(worker); ++i) usleep(10000);
  EXPECT_FALSE(Alive(worker));
}

TEST(Peer, StartsAgainWhenItsPortWasTaken) {
  if (!HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 is not installed";
  Peer peer("peer-test");
  // The first port it is told is already held by a listener here; the program fails to bind it
  // and exits, and the peer tries another port.
  auto squat = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(squat.ok());
  const uint16_t taken = (*squat)->Address().AddrPort().Port();
  int calls = 0;
  auto inner = PythonServer(peer.Dir());
  ASSERT_TRUE(peer.Start([&](uint16_t port) { return inner(calls++ == 0 ? taken : port); }))
      << peer.Output();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(peer.Port(), taken);
  EXPECT_TRUE(ListensOn(peer.Pid(), peer.Port()));
}

TEST(Peer, OverlayShowsFilesOnlyToThePeer) {
  if (!CanIsolate()) GTEST_SKIP() << "no user namespaces here";
  Peer peer("peer-test");
  peer.Overlay(peer.Dir().Write("hosts", "10.9.8.7 overlay.test\n"), "/etc/hosts");
  // The peer copies what it sees at /etc/hosts, then listens so that Start returns.
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "/bin/sh", "-c",
        "cp /etc/hosts \"$0\" && exec python3 -c \"import socket,time; s=socket.socket(); "
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $1)); "
        "s.listen(); time.sleep(60)\"",
        peer.Dir() / "seen", std::to_string(port)};
  })) << peer.Output();
  EXPECT_EQ(peer.Dir().Read("seen"), "10.9.8.7 overlay.test\n");
  std::ifstream host("/etc/hosts");
  std::string line;
  std::getline(host, line);
  EXPECT_EQ(line.find("overlay.test"), std::string::npos);
}

// The "ECH KEYS" PEM holds the key and then the config, each behind its 2-byte big-endian length,
// also for parts of 256 bytes and more.
TEST(EchKeysPem, KeyThenConfigEachBehindItsLength) {
  const std::string key(300, 'k'), config = "cfg";
  const std::string pem = EchKeysPem(key, config);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long n = 0;
  ASSERT_EQ(PEM_read_bio(b, &name, &header, &data, &n), 1);
  BIO_free(b);
  EXPECT_STREQ(name, "ECH KEYS");
  const std::string body(reinterpret_cast<char*>(data), static_cast<size_t>(n));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  EXPECT_EQ(body, std::string("\x01\x2c", 2) + key + std::string("\x00\x03", 2) + config);
}

}  // namespace
}  // namespace torvane::testing::testing_test

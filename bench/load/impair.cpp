// impair: a user-space link impairment between two loopback ports, for kernels without netem.
//
//   impair udp|tcp LISTEN_PORT TARGET_PORT DELAY_MS LOSS RATE_MBIT [LISTEN_ADDR [QUEUE_PACKETS]]
//
// Every datagram (udp) or chunk (tcp) is held DELAY_MS one way and paced to RATE_MBIT in each
// direction; datagrams are dropped with probability LOSS (a TCP stream is only delayed and
// paced: a relay that ends TCP on both sides cannot lose segments of it). The relay listens on
// LISTEN_ADDR (default 127.0.0.1; another namespace reaches it on its veth address) and sends
// to TARGET_PORT on loopback. With QUEUE_PACKETS a datagram that finds more than that many
// 1500-byte packets' worth waiting for the rate is dropped (a drop-tail queue, as netem's
// `limit`; 0, the default, never drops for the queue). Since the delay is
// fixed and the pacer only moves forward, what is due leaves in arrival order, so each direction
// is a FIFO drained by one sender thread. The same job as impair_relay.py, in C++ so that the
// relay does not cap a QUIC flow at a few MB/s (Python's event loop handles one datagram per
// callback). Plain POSIX: it shares nothing with the core that it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double g_delay = 0, g_loss = 0, g_rate = 0;  // seconds, probability, bytes per second
double g_queue = 0;                          // bytes waiting for the rate; 0: no bound
int g_target = 0;
in_addr_t g_listen_addr = htonl(INADDR_LOOPBACK);

// Gives each piece the time it may leave: after the delay and after the pieces before it.
class Pacer {
 public:
  Clock::time_point Due(Clock::time_point now, size_t size) {
    auto start = std::max(now + Seconds(g_delay), free_);
    free_ = start + Seconds(static_cast<double>(size) / g_rate);
    return start;
  }
  // Whether the bytes still waiting for the rate exceed the queue's bound.
  bool Full(Clock::time_point now) const {
    if (g_queue <= 0) return false;
    const double waiting =
        std::chrono::duration<double>(free_ - (now + Seconds(g_delay))).count() * g_rate;
    return waiting > g_queue;
  }

 private:
  static Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  Clock::time_point free_{};
};

struct Piece {
  Clock::time_point due;
  std::vector<char> data;  // empty: the end of a TCP direction
  int fd = -1;             // where it goes (udp)
  sockaddr_in to{};        // to whom, on the front socket (udp)
  bool addressed = false;
};

// One direction: pieces in due order, sent by one thread.
class Lane {
 public:
  void Push(Piece p) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(p));
    cv_.notify_one();
  }
  // The next piece once it is due.
  Piece Pop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty(); });
      auto due = q_.front().due;
      if (Clock::now() >= due) break;
      cv_.wait_until(lk, due);
    }
    Piece p = std::move(q_.front());
    q_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> q_;
};

void BigBuffers(int fd) {
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Udp(bool big) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    exit(1);
  }
  if (big) BigBuffers(fd);
  return fd;
}

[[noreturn]] void RunUdp(int listen) {
  const int front = Udp(true);
  sockaddr_in la = Loopback(listen);
  la.sin_addr.s_addr = g_listen_addr;
  if (bind(front, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    perror("bind");
    exit(1);
  }
  Lane up, down;
  for (Lane* lane : {&up, &down})
    std::thread([lane, front] {
      for (;;) {
        Piece p = lane->Pop();
        if (p.addressed)
          sendto(front, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&p.to),
                 sizeof p.to);
        else
          send(p.fd, p.data.data(), p.data.size(), 0);
      }
    }).detach();

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> coin(0, 1);
  Pacer up_pacer, down_pacer;
  std::map<std::pair<uint32_t, uint16_t>, int> flows;  // client address to its upstream socket
  std::vector<sockaddr_in> clients;                    // by poll index - 1
  std::vector<pollfd> fds{{front, POLLIN, 0}};
  std::vector<char> buf(65536);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {  // drain what is queued
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        const bool lost = g_loss > 0 && coin(rng) < g_loss;
        const auto now = Clock::now();
        Piece p;
        p.data.assign(buf.data(), buf.data() + n);
        if (i == 0) {
          auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
          auto it = flows.find(key);
          if (it == flows.end()) {
            int u = Udp(true);
            sockaddr_in ta = Loopback(g_target);
            connect(u, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
            it = flows.emplace(key, u).first;
            clients.push_back(from);
            fds.push_back({u, POLLIN, 0});
          }
          if (lost || up_pacer.Full(now)) continue;
          p.fd = it->second;
          p.due = up_pacer.Due(now, p.data.size());
          up.Push(std::move(p));
        } else {
          if (lost || down_pacer.Full(now)) continue;
          p.addressed = true;
          p.to = clients[i - 1];
          p.due = down_pacer.Due(now, p.data.size());
          down.Push(std::move(p));
        }
      }
    }
  }
}

// One TCP direction: chunks from `from` leave toward `to` when due; the end closes the writing
// side of `to`.
void TcpLane(int from, int to) {
  auto lane = std::make_shared<Lane>();
  std::thread sender([lane, to] {
    for (;;) {
      Piece p = lane->Pop();
      if (p.data.empty()) {
        shutdown(to, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < p.data.size()) {
        ssize_t n = send(to, p.data.data() + off, p.data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  });
  Pacer pacer;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = recv(from, buf.data(), buf.size(), 0);
    Piece p;
    if (n > 0) p.data.assign(buf.data(), buf.data() + n);
    p.due = pacer.Due(Clock::now(), p.data.size());
    lane->Push(std::move(p));
    if (n <= 0) break;
  }
  sender.join();
}

[[noreturn]] void RunTcp(int listen) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in la = Loopback(listen);
  la.sin_addr.s_addr = g_listen_addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || ::listen(ls, 1024) != 0) {
    perror("listen");
    exit(1);
  }
  for (;;) {
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in ta = Loopback(g_target);
      if (connect(u, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
        close(c);
        close(u);
        return;
      }
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread back(TcpLane, u, c);
      TcpLane(c, u);
      back.join();
      close(c);
      close(u);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 9) {
    fprintf(stderr,
            "usage: impair udp|tcp LISTEN_PORT TARGET_PORT DELAY_MS LOSS RATE_MBIT "
            "[LISTEN_ADDR [QUEUE_PACKETS]]\n");
    return 2;
  }
  if (argc > 7 && inet_pton(AF_INET, argv[7], &g_listen_addr) != 1) {
    fprintf(stderr, "impair: bad listen address %s\n", argv[7]);
    return 2;
  }
  if (argc > 8) g_queue = atof(argv[8]) * 1500;
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const int listen = atoi(argv[2]);
  g_target = atoi(argv[3]);
  g_delay = atof(argv[4]) / 1000;
  g_loss = atof(argv[5]);
  g_rate = atof(argv[6]) * 1e6 / 8;
  if (mode == "udp") RunUdp(listen);
  if (mode == "tcp") RunTcp(listen);
  fprintf(stderr, "mode must be udp or tcp\n");
  return 2;
}

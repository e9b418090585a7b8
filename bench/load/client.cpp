// client: the load client of the end-to-end benchmarks (peers.sh).
//
//   client VIA TARGET download BYTES     one download of BYTES from the origin
//   client VIA TARGET requests COUNT     COUNT sequential requests, a new connection each
//
// VIA is "direct", "socks5:PORT" or "connect:PORT" (a proxy on 127.0.0.1); TARGET is the
// origin's port on 127.0.0.1, or on the IPv4 address ORIGIN_ADDR names (an origin behind a
// tunnel). The environment variable CLIENT_ADDR, when set, is the local address the client
// connects from. Prints one line of JSON: wall seconds, bytes or requests,
// errors, latency percentiles and the client's own CPU seconds.
//
// Written in plain POSIX with blocking sockets, one 1 MiB receive buffer and no allocation per
// byte, so that the client costs little next to the proxy it measures; its own CPU time is
// printed so that a reader can check that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Via {
  enum Kind { kDirect, kSocks5, kConnect } kind = kDirect;
  uint16_t port = 0;
};

bool ParseVia(const char* s, Via& via) {
  if (std::strcmp(s, "direct") == 0) return true;
  if (std::strncmp(s, "socks5:", 7) == 0) {
    via.kind = Via::kSocks5;
    via.port = static_cast<uint16_t>(std::atoi(s + 7));
    return via.port != 0;
  }
  if (std::strncmp(s, "connect:", 8) == 0) {
    via.kind = Via::kConnect;
    via.port = static_cast<uint16_t>(std::atoi(s + 8));
    return via.port != 0;
  }
  return false;
}

// A connected socket with the bytes read past the last parsed message.
// The origin's address: ORIGIN_ADDR, or 127.0.0.1.
const std::string& OriginHost() {
  static const std::string host = [] {
    const char* v = std::getenv("ORIGIN_ADDR");
    return std::string(v && *v ? v : "127.0.0.1");
  }();
  return host;
}

class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects to port on 127.0.0.1 (a proxy), or on the origin's address when origin is set.
  bool Open(uint16_t port, bool origin = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const char* source = std::getenv("CLIENT_ADDR");
    if (source && *source) {
      // Binding to port 0 would pick a port no other socket holds, scanning the range past
      // thousands of TIME_WAIT sockets of earlier requests; let connect() pick it by 4-tuple.
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in l{};
      l.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &l.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0)
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (origin && ::inet_pton(AF_INET, OriginHost().c_str(), &a.sin_addr) != 1) return false;
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Write(const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t m = ::send(fd_, c, n, MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      c += m;
      n -= static_cast<size_t>(m);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  // Exactly n bytes into out (taken from the leftover first).
  bool ReadExact(uint8_t* out, size_t n) {
    size_t got = std::min(n, pending_.size());
    std::memcpy(out, pending_.data(), got);
    pending_.erase(0, got);
    while (got < n) {
      ssize_t m = ::recv(fd_, out + got, n - got, 0);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<size_t>(m);
    }
    return true;
  }
  // A header block up to and including the blank line.
  bool ReadHead(std::string& head) {
    char buf[4096];
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > 65536) return false;
      ssize_t m = ::recv(fd_, buf, sizeof buf, 0);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      pending_.append(buf, static_cast<size_t>(m));
    }
    head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    return true;
  }
  // Reads and discards n body bytes through buf.
  bool Drain(unsigned long long n, std::vector<uint8_t>& buf) {
    size_t first = static_cast<size_t>(std::min<unsigned long long>(n, pending_.size()));
    pending_.erase(0, first);
    n -= first;
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<unsigned long long>(n, buf.size()));
      ssize_t m = ::recv(fd_, buf.data(), want, 0);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      n -= static_cast<unsigned long long>(m);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

bool Socks5Connect(Conn& c, uint16_t target) {
  const uint8_t hello[] = {5, 1, 0};
  uint8_t r[22];
  if (!c.Write(hello, sizeof hello) || !c.ReadExact(r, 2) || r[0] != 5 || r[1] != 0) return false;
  uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  if (::inet_pton(AF_INET, OriginHost().c_str(), req + 4) != 1) return false;
  if (!c.Write(req, sizeof req) || !c.ReadExact(r, 4) || r[1] != 0) return false;
  size_t rest = r[3] == 1 ? 6 : r[3] == 4 ? 18 : 0;
  if (r[3] == 3) {
    if (!c.ReadExact(r, 1)) return false;
    rest = r[0] + 2u;
  }
  uint8_t skip[260];
  return rest > 0 && c.ReadExact(skip, rest);
}

bool HttpConnect(Conn& c, uint16_t target) {
  std::string to = OriginHost() + ":" + std::to_string(target);
  std::string head;
  return c.Write("CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n") && c.ReadHead(head) &&
         head.compare(0, 12, "HTTP/1.1 200") == 0;
}

bool OpenThrough(Conn& c, const Via& via, uint16_t target) {
  if (!c.Open(via.kind == Via::kDirect ? target : via.port, via.kind == Via::kDirect)) return false;
  switch (via.kind) {
    case Via::kDirect: return true;
    case Via::kSocks5: return Socks5Connect(c, target);
    case Via::kConnect: return HttpConnect(c, target);
  }
  return false;
}

// One GET of /bytes/size on an open tunnel; the body is read to its last byte.
bool Get(Conn& c, uint16_t target, unsigned long long size, std::vector<uint8_t>& buf) {
  std::string req = "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + OriginHost() +
                    ":" + std::to_string(target) + "\r\nConnection: close\r\n\r\n";
  std::string head;
  if (!c.Write(req) || !c.ReadHead(head) || head.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos || std::strtoull(head.c_str() + at + 16, nullptr, 10) != size)
    return false;
  return c.Drain(size, buf);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Via via;
  if (argc != 5 || !ParseVia(argv[1], via)) {
    std::fprintf(
        stderr,
        "usage: client direct|socks5:PORT|connect:PORT TARGET download BYTES|requests COUNT\n");
    return 2;
  }
  const uint16_t target = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string mode = argv[3];
  const unsigned long long n = std::strtoull(argv[4], nullptr, 10);
  std::vector<uint8_t> buf(1 << 20);

  if (mode == "download") {
    auto t0 = Clock::now();
    Conn c;
    bool ok = OpenThrough(c, via, target) && Get(c, target, n, buf);
    double s = Seconds(Clock::now() - t0);
    std::printf("{\"ok\": %s, \"seconds\": %.6f, \"bytes\": %llu, \"client_cpu\": %.3f}\n",
                ok ? "true" : "false", s, ok ? n : 0ULL, CpuSeconds());
    return ok ? 0 : 1;
  }
  if (mode == "requests") {
    std::vector<double> lat;
    lat.reserve(n);
    unsigned long long errors = 0;
    std::string first_error;
    auto t0 = Clock::now();
    for (unsigned long long i = 0; i < n; ++i) {
      auto s = Clock::now();
      Conn c;
      if (!OpenThrough(c, via, target)) {
        ++errors;
        continue;
      }
      if (!Get(c, target, 2, buf)) {
        ++errors;
        continue;
      }
      lat.push_back(Seconds(Clock::now() - s));
    }
    double s = Seconds(Clock::now() - t0);
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))];
    };
    std::printf(
        "{\"ok\": %s, \"seconds\": %.6f, \"requests\": %zu, \"errors\": %llu, \"p50_us\": %.1f, "
        "\"p99_us\": %.1f, "
        "\"client_cpu\": %.3f}\n",
        errors == 0 ? "true" : "false", s, lat.size(), errors, pct(0.5) * 1e6, pct(0.99) * 1e6,
        CpuSeconds());
    return errors == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "client: unknown mode %s\n", mode.c_str());
  return 2;
}

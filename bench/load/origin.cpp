// origin: the local HTTP origin of the end-to-end benchmarks (peers.sh, soak.sh).
//
//   origin PORT
//
// Listens on 127.0.0.1:PORT (every address with ORIGIN_ANY=1, for an origin reached through a
// tunnel's far side) and answers "GET /bytes/N" with N bytes of body, keeping the
// connection open for the next request unless the request says "Connection: close". One thread
// per connection with a small stack; the body comes from one 1 MiB buffer written again and
// again, so that the origin costs one copy per byte and never limits a proxy on loopback.
// Plain POSIX on purpose: it shares nothing with the core that it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 1 << 20;
const std::vector<char> kBody(kChunk, 'x');

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t m = ::send(fd, p, n, MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    p += m;
    n -= static_cast<size_t>(m);
  }
  return true;
}

bool HasToken(const std::string& head, const char* token) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(token) != std::string::npos;
}

// Serves requests on fd until the client closes or asks to close.
void Serve(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || in.size() > 65536) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    unsigned long long size = 0;
    bool ok = std::sscanf(head.c_str(), "GET /bytes/%llu ", &size) == 1;
    bool close_after = HasToken(head, "\nconnection: close");
    if (!ok) {
      const char* bad = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      WriteAll(fd, bad, std::strlen(bad));
      return;
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(size) + (close_after ? "\r\nConnection: close" : "") + "\r\n\r\n";
    if (size <= 4096) {  // head and a small body in one write
      reply.append(size, 'x');
      if (!WriteAll(fd, reply.data(), reply.size())) return;
    } else {
      if (!WriteAll(fd, reply.data(), reply.size())) return;
      for (unsigned long long left = size; left > 0;) {
        size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
        if (!WriteAll(fd, kBody.data(), n)) return;
        left -= n;
      }
    }
    if (close_after) {
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
  }
}

void* Run(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Serve(fd);
  ::close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: origin PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  const char* any = std::getenv("ORIGIN_ANY");
  addr.sin_addr.s_addr = htonl(any && std::string(any) == "1" ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 4096) != 0) {
    std::perror("origin: listen");
    return 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 << 10);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(1000);
        continue;
      }
      std::perror("origin: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, &attr, Run, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
      ::close(fd);
  }
}

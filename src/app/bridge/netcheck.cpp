// Network check methods: can names be resolved, can a TCP connection open, does an HTTPS request
// come back, which public address the internet sees. Always direct, never through a proxy.
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/bridge/app.h"
#include "app/bridge/http.h"
#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/sockaddr.h"
#include "core/common/runtime/runtime.h"

namespace torvane::app::bridge {

// The lists are positional: names to resolve, addresses to connect to, URLs to fetch, URLs that
// echo the caller's address. The addresses are IP literals, so the TCP check does not depend on
// name resolution.
NetworkProbes NetworkProbes::Defaults() {
  return {
      {"cp.cloudflare.com", "www.gstatic.com"},
      {"1.1.1.1:443", "8.8.8.8:443"},
      {"https://cp.cloudflare.com/generate_204", "https://www.gstatic.com/generate_204"},
      {"https://api64.ipify.org", "https://ifconfig.me", "https://ipv4.icanhazip.com"},
  };
}

// The checks copy the whole set under the same mutex, so one that is already running finishes with
// the endpoints it started with.
void App::SetNetworkProbes(NetworkProbes probes) {
  std::lock_guard lock(probes_mu_);
  probes_ = std::move(probes);
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, and it rounds down: with less than a millisecond left the answer is 0, which the
// callers take as time up.
int64_t MsLeft(Clock::time_point deadline) {
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// The system resolver with a time limit (glibc's asynchronous lookup, cancelled at the limit).
bool Resolves(const std::string& name, int64_t limit_ms) {
  // The resolver works on req, hints and the name's characters while the lookup runs, so this
  // function must not return before the lookup has ended or been cancelled.
  struct gaicb req {};
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  req.ar_name = name.c_str();
  req.ar_request = &hints;
  struct gaicb* list[1] = {&req};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return false;
  // A limit of 1500 ms becomes 1 second and 500000000 nanoseconds.
  struct timespec ts {
    limit_ms / 1000, (limit_ms % 1000) * 1000000
  };
  const struct gaicb* wait[1] = {&req};
  gai_suspend(wait, 1, &ts);
  // The state is read from the request itself, so the result of gai_suspend is not needed.
  int rc = gai_error(&req);
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&req) == EAI_NOTCANCELED) {
      // The lookup runs on; wait for it so that req may go out of scope.
      while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
    }
    // An answer that came in after the limit still has to be freed, but counts as a failure.
    if (gai_error(&req) == 0 && req.ar_result) freeaddrinfo(req.ar_result);
    return false;
  }
  bool ok = rc == 0 && req.ar_result != nullptr;
  if (req.ar_result) freeaddrinfo(req.ar_result);
  return ok;
}

bool Connects(const std::string& address, int64_t limit_ms) {
  auto ap = net::AddrPort::Parse(address);
  if (!ap) return false;
  int family = ap->Addr().Is4() ? AF_INET : AF_INET6;
  net::SockAddr sa;
  if (!net::ToSockAddr(*ap, family, sa)) return false;
  // A non-blocking socket makes connect return at once with EINPROGRESS, which lets poll apply the
  // time limit.
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, sa.get(), sa.len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll also reports a refused connection as ready, so SO_ERROR is what tells success from
    // failure. A timeout returns 0 and leaves ok false.
    if (poll(&p, 1, static_cast<int>(limit_ms)) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

struct ProbeAnswer {
  bool ok = false;  // an answer arrived and its body was read
  long status = 0;
  std::string body;
  // Set only when ok is false. An HTTP error status such as 404 still has ok true, so callers must
  // check status as well.
  std::string error;
};

// One GET with the probe client's settings: direct, a fresh connection, certificates checked.
ProbeAnswer Probe(const std::string& url, int64_t limit_ms, const char* user_agent) {
  ProbeAnswer a;
  CURL* c = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // An empty proxy string makes libcurl ignore the proxy environment variables, which it would
  // otherwise follow.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // The limit covers the whole transfer, redirects included. The callers here pass at most 5000,
  // below the cap of 6000.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<int64_t>(limit_ms, 6000)));
  // With redirects followed, status is that of the last response; an eleventh redirect makes the
  // request fail.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning less than s * n would make libcurl abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) {
        static_cast<std::string*>(p)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = runtime::RunBlocking([&] { return curl_easy_perform(c); });
  // Has to be read before the handle is cleaned up; it stays 0 when no response came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  a.ok = rc == CURLE_OK;
  // The buffer holds the more detailed message but can be empty, in which case the generic text
  // for the code is used.
  if (!a.ok) a.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return a;
}

std::string TrimAnswer(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

// Tries the names in turn and stops at the first that resolves. Each gets at most 5 seconds out of
// 10 in total, so two slow names use up the whole allowance; an empty list gives false.
bool App::CheckDNS() {
  NetworkProbes p;
  {
    std::lock_guard lock(probes_mu_);
    p = probes_;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& name : p.dns_names) {
    int64_t left = std::min<int64_t>(5000, MsLeft(deadline));
    if (left <= 0) break;
    if (runtime::RunBlocking([&] { return Resolves(name, left); })) return true;
  }
  return false;
}

bool App::CheckTCP() {
  NetworkProbes p;
  {
    std::lock_guard lock(probes_mu_);
    p = probes_;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& addr : p.tcp_addresses) {
    // With three addresses that do not answer, the limits are 4, 4 and about 2 seconds.
    int64_t left = std::min<int64_t>(4000, MsLeft(deadline));
    if (left <= 0) break;
    if (runtime::RunBlocking([&] { return Connects(addr, left); })) return true;
  }
  return false;
}

bool App::CheckHTTP() {
  NetworkProbes p;
  {
    std::lock_guard lock(probes_mu_);
    p = probes_;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& url : p.http_urls) {
    int64_t left = std::min<int64_t>(5000, MsLeft(deadline));
    if (left <= 0) break;
    ProbeAnswer a = Probe(url, left, nullptr);
    // A response outside 200 to 399, like a failed transfer, only moves on to the next URL.
    if (a.ok && a.status >= 200 && a.status <= 399) return true;
  }
  return false;
}

// Returns the trimmed body of the first URL that answers with a 2xx status. There is no shared
// deadline: each URL may take 5 seconds, so three silent ones take about 15. Failures on the way
// go to stderr, and the caller sees only the final one.
FlagResult App::GetCurrentIP() {
  NetworkProbes p;
  {
    std::lock_guard lock(probes_mu_);
    p = probes_;
  }
  for (const auto& url : p.ip_echo_urls) {
    ProbeAnswer a = Probe(url, 5000, "curl/8.9.0");
    if (!a.ok) {
      std::fprintf(stderr, "%s\n",
                   Format("GetCurrentIP request failed: %s %v", url, a.error).c_str());
      continue;
    }
    if (a.status >= 200 && a.status <= 299) return FlagResult::Ok(TrimAnswer(a.body));
    std::fprintf(stderr, "%s\n", Format("GetCurrentIP bad status: %s %d", url, a.status).c_str());
  }
  return FlagResult::Fail("GetCurrentIP failed");
}

}  // namespace torvane::app::bridge

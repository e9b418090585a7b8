/*
 * Drives the process-wide default client for an embedding application and adds two measurements of
 * its own. A connect copies the login data into the client's profile, runs rpc::Connect on it and
 * wipes the secrets. Traffic rates come from the current session's counters, smoothed in a
 * TrafficState that the caller or the reporter task holds between samples. The round-trip test is
 * independent of the client's state and uses libcurl.
 */
#include "sslvpn/golantrel/lantrel.h"

#include <curl/curl.h>

#include <mutex>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "sslvpn/rpc/rpc.h"

namespace torvane::sslvpn {

Error ConnectAnyConnect(const std::string& host, const std::string& user,
                        const std::string& password, const std::string& group,
                        const CertLogin& cert) {
  // Checked before the shared client is touched, so this mistake leaves an existing profile and
  // session as they were.
  if (cert.CertFile.empty() && !cert.KeyFile.empty())
    return Error::New("a client key needs its certificate (CertFile)");
  base::Setup();
  vpn::Client& c = vpn::DefaultClient();
  auth::Profile p = auth::NewProfile();
  p.Host = host;
  p.Username = user;
  p.Password = password;
  p.Group = group;
  p.CertFile = cert.CertFile;
  p.KeyFile = cert.KeyFile;
  p.CAFile = cert.CAFile;
  p.KeyPassword = cert.KeyPassword;
  c.gateway.profile = std::move(p);
  Error e = rpc::Connect(c);
  // The password has been sent and the key opened; neither is kept beyond the connect.
  for (std::string* secret : {&c.gateway.profile.Password, &c.gateway.profile.KeyPassword}) {
    // Overwritten first because clear only resets the length and can leave the characters in
    // memory. This covers the profile's strings; the caller still holds its own copies.
    secret->assign(secret->size(), '\0');
    secret->clear();
  }
  // A connect can fail after some of its steps have succeeded, so the failure path goes through
  // the same teardown as a normal disconnect.
  if (e) rpc::DisConnect(c);
  return e;
}

void DisconnectAnyConnect() { rpc::DisConnect(vpn::DefaultClient()); }

bool IsConnected() { return vpn::DefaultClient().sess.CurrentConnSession() != nullptr; }

void SetLogCallback(base::LogCallback cb) { base::SetLogCallback(std::move(cb)); }

// Each new rate weighs 35 percent against 65 percent for the history. From a zero state, 2000
// bytes in one second give 700, and another 2000 in the next second give 0.65 * 700 + 700 = 1155.
// A counter below its last value, as after a new tunnel, counts as rate 0 instead of wrapping
// around. If no time has passed, the state stays unchanged and the old rates are returned.
TrafficSample SampleCounters(TrafficState& s, uint64_t sent, uint64_t received, TimePoint now) {
  double elapsed = std::chrono::duration<double>(now - s.last_time).count();
  if (elapsed > 0) {
    double up = sent >= s.last_sent ? static_cast<double>(sent - s.last_sent) / elapsed : 0;
    double down =
        received >= s.last_received ? static_cast<double>(received - s.last_received) / elapsed : 0;
    s.up = 0.65 * s.up + 0.35 * up;
    s.down = 0.65 * s.down + 0.35 * down;
    s.last_sent = sent;
    s.last_received = received;
    s.last_time = now;
  }
  return {static_cast<int64_t>(s.up), static_cast<int64_t>(s.down), true};
}

TrafficSample SampleTraffic(TrafficState* state, TimePoint now) {
  auto cs = vpn::DefaultClient().sess.CurrentConnSession();
  if (!state || !cs || !cs->Stat) return {};
  return SampleCounters(*state, cs->Stat->BytesSent.load(), cs->Stat->BytesReceived.load(), now);
}

namespace {
std::mutex g_reporter_mu;
std::shared_ptr<Signal> g_reporter_stop;
}  // namespace

void StartTrafficReporter(TrafficCallback cb) {
  auto stop = std::make_shared<Signal>();
  {
    std::lock_guard lock(g_reporter_mu);
    // A filled slot marks a running reporter. The return comes before the first callback, so a
    // second start does not report 0, 0 either.
    if (g_reporter_stop) return;
    g_reporter_stop = stop;
  }
  if (cb) cb(0, 0);
  StartTask("lantrel-traffic", [stop, cb] {
    TrafficState state;
    // Without this the first interval would be measured from the default TimePoint, not from the
    // start of the task.
    state.last_time = Now();
    // The wait is both the one-second tick and the stop check, so a stop does not have to sit out
    // the interval. A stopped reporter ends without a last 0, 0.
    while (!stop->WaitFor(std::chrono::seconds(1))) {
      TrafficSample s = SampleTraffic(&state, Now());
      if (!s.ok) {
        if (cb) cb(0, 0);
        break;
      }
      if (cb) cb(s.up, s.down);
    }
    std::lock_guard lock(g_reporter_mu);
    // After a stop and a quick restart the slot may hold the next reporter's signal, which this
    // task must not clear.
    if (g_reporter_stop == stop) g_reporter_stop.reset();
  });
}

void StopTrafficReporter() {
  std::shared_ptr<Signal> stop;
  {
    std::lock_guard lock(g_reporter_mu);
    stop = std::move(g_reporter_stop);
    g_reporter_stop.reset();
  }
  // Fired outside the lock, and without waiting for the task: a callback already under way may
  // finish after this returns.
  if (stop) stop->Fire();
}

namespace {

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// The reason phrase of the last status line the server sent.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  // libcurl passes one header line at a time without a terminating zero, so the length must be
  // given. From "HTTP/1.1 404 Not Found" the text after the second space is kept. The second
  // request's status line replaces the first one's.
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(user);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    *reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    while (!reason->empty() && (reason->back() == '\r' || reason->back() == '\n'))
      reason->pop_back();
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

// HTTP/2 replies carry no reason phrase, so the common ones are supplied here. For an unlisted
// code the error text is the number and a space.
const char* StandardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Both requests share one handle, so the second can reuse the open connection, and one deadline:
// with 3000 ms allowed and 1200 spent on the first, the second gets at most 1800.
Result<int64_t> HeadRTT(const std::string& url, int64_t timeout_ms) {
  Easy e;
  if (!e.h) return Error::New("curl: cannot make a handle");
  std::string reason;
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(e.h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e.h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e.h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e.h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e.h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &reason);
  const TimePoint end = After(std::chrono::milliseconds(timeout_ms));
  auto perform = [&]() -> Error {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Now()).count();
    // Must be caught here, since libcurl takes a timeout of 0 as no limit.
    if (left <= 0)
      return Error::New(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    CURLcode rc = curl_easy_perform(e.h);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Error::New(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
    return {};
  };
  if (Error err = perform()) return err;  // opens the connection; its status is not looked at
  // The clock starts after the first request, which keeps name lookup and the TCP and TLS
  // handshakes out of the result.
  TimePoint start = Now();
  if (Error err = perform()) return err;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count();
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  // Redirects are not followed, so a 301 or 302 ends as an error too.
  if (code == 200) return static_cast<int64_t>(ms);
  std::string text = std::to_string(code) + " " + (reason.empty() ? StandardReason(code) : reason);
  return Error::New(text);
}

}  // namespace

Result<int64_t> MeasureSpeed(const std::string& url, int64_t timeout_ms, int attempts) {
  static const bool curl_ready = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)curl_ready;
  const TimePoint first = Now();
  Error last = Error::New("no attempt made");
  for (int i = 0;; ++i) {
    auto r = runtime::RunBlocking([&] { return HeadRTT(url, timeout_ms); });
    if (r.ok()) return r;
    last = r.error();
    if (attempts > 0 && i + 1 >= attempts) break;
    // The coming pause is counted in, so no attempt starts past the limit. With attempts at 3, the
    // check above leaves at i = 2 without a useless sleep.
    if (Now() + std::chrono::milliseconds(100) - first > std::chrono::minutes(15)) break;
    runtime::SleepFor(std::chrono::milliseconds(100));
  }
  return last;
}

}  // namespace torvane::sslvpn

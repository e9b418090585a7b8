// The page's test host: static files of the bundle and one WebSocket route carrying calls,
// replies and events as the driver's JSON lines do.
#include "app/driver/ws_host.h"

#include <sys/random.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "app/bridge/app.h"
#include "app/shell/page.h"
#include "core/common/encoding/json.h"
#include "core/common/http/server/http.h"
#include "core/common/http/server/server.h"
#include "core/common/http/server/websocket.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::app::driver {

namespace hs = httpserver;

namespace {

// Gives 64 hex digits from 32 random bytes. `getrandom` may return fewer bytes than asked, so each
// round continues at `got`.
std::string RandomToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) continue;
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: a byte 0xa7 splits into 10 and 7 and gives "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Folds the differences of all bytes into `diff`, so the time taken does not tell where the first
// mismatch is. Only a wrong length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool AdmitSocket(std::string_view origin, std::string_view token, std::string_view want_origin,
                 std::string_view want_token) {
  // An empty wanted token admits nobody; without the first test an empty `token` would compare
  // equal to it.
  bool token_ok = !want_token.empty() && ConstantTimeEqual(token, want_token);
  return token_ok && !origin.empty() && origin == want_origin;
}

// Start fills every field but `sockets` before the server's task runs, and they are only read
// after that, so request handlers take no lock for them. `mu` guards `sockets` alone, which
// ServeSocket changes and Broadcast copies.
struct WsHost::State {
  bridge::App* app = nullptr;
  std::string page_dir;
  std::string origin;
  std::string host;  // "127.0.0.1:PORT", the only Host header answered
  std::string token;
  std::shared_ptr<hs::Server> server;
  std::mutex mu;
  std::set<std::shared_ptr<hs::WebSocket>> sockets;

  void Serve(hs::Request& req, hs::ResponseWriter& w);
  void ServeSocket(hs::Request& req, hs::ResponseWriter& w);
  void ServeFile(hs::Request& req, hs::ResponseWriter& w);
};

void WsHost::State::Serve(hs::Request& req, hs::ResponseWriter& w) {
  // A name that resolves to loopback (another site's, rebound) does not reach the host.
  if (req.header.Get("Host") != host) {
    hs::WritePlain(w, 403, "403 forbidden");
    return;
  }
  if (req.path == "/bridge") return ServeSocket(req, w);
  ServeFile(req, w);
}

void WsHost::State::ServeFile(hs::Request& req, hs::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    hs::WritePlain(w, 405, "405 method not allowed");
    return;
  }
  auto path = shell::ResolveAssetPath(page_dir, req.path);
  if (!path) {
    hs::WritePlain(w, 404, "404 page not found");
    return;
  }
  std::ifstream in(*path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened has failbit set without eofbit, so it ends as a 500 and not as an
  // empty body with status 200.
  if (!in.good() && !in.eof()) {
    hs::WritePlain(w, 500, "500 read failed");
    return;
  }
  w.Header().Set("Content-Type", std::string(shell::MimeTypeFor(*path)));
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (req.method == "GET") w.Write(body);
}

// Stays in its read loop while the page is connected. Events are handled here in the order they
// arrive and get no reply; each call runs on a task of its own, so replies can overtake one
// another and are matched by `id`.
void WsHost::State::ServeSocket(hs::Request& req, hs::ResponseWriter& w) {
  if (!AdmitSocket(req.header.Get("Origin"), req.Query("token"), origin, token)) {
    hs::WritePlain(w, 403, "403 forbidden");
    return;
  }
  auto upgraded = hs::UpgradeWebSocket(req, w);
  if (!upgraded) return;
  std::shared_ptr<hs::WebSocket> ws = *upgraded;
  {
    std::lock_guard lock(mu);
    sockets.insert(ws);
  }
  // Holds its own reference to the socket, so a call that ends after the read loop still has an
  // object to write to; the result of the write is ignored.
  auto reply = [ws](const Json& j) { (void)ws->WriteText(DumpJson(j, false)); };
  for (;;) {
    auto msg = ws->ReadMessage();
    if (!msg) break;
    auto parsed = ParseJson(msg->data);
    if (!parsed || !parsed->is_object()) {
      reply(Json{{"error", "bad message: not a JSON object"}});
      continue;
    }
    Json m = std::move(*parsed);
    if (m.contains("emit")) {
      if (m["emit"].is_string())
        app->OnPageEvent(m["emit"].get<std::string>(), m.value("data", Json::array()));
      continue;
    }
    // A missing id is echoed as null. It is copied out here because `m` moves into the task below.
    Json id = m.value("id", Json());
    if (!m.contains("method") || !m["method"].is_string()) {
      reply(Json{{"id", id}, {"error", "a call needs a method name"}});
      continue;
    }
    bridge::App* a = app;
    StartTask("ws-call", [a, reply, id, m = std::move(m)] {
      auto result = runtime::RunBlocking(
          [&] { return a->Call(m["method"].get<std::string>(), m.value("args", Json::array())); });
      if (result)
        reply(Json{{"id", id}, {"result", *result}});
      else
        reply(Json{{"id", id}, {"error", result.error().Text()}});
    });
  }
  std::lock_guard lock(mu);
  sockets.erase(ws);
}

Result<std::shared_ptr<WsHost>> WsHost::Start(bridge::App* app, const std::string& page_dir,
                                              int port) {
  auto listener = net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  if (!listener) return listener.error();
  auto st = std::make_shared<State>();
  st->app = app;
  st->page_dir = page_dir;
  // Read back from the listener because port 0 lets the system choose: if it picks 41873, that
  // number and not 0 must stand in `host` and `origin`, which are compared exactly.
  std::string addr = (*listener)->Address().String();
  st->host = addr;
  st->origin = "http://" + addr;
  st->token = RandomToken();
  State* raw = st.get();
  st->server = std::make_shared<hs::Server>(
      [raw](hs::Request& req, hs::ResponseWriter& w) { raw->Serve(req, w); });
  net::ListenerPtr ln = *listener;
  std::shared_ptr<hs::Server> server = st->server;
  // The task has its own references to the server and the listener, so both outlast this function
  // while Serve runs.
  StartTask("page-host", [server, ln] { (void)server->Serve(ln); });
  return std::shared_ptr<WsHost>(new WsHost(st));
}

WsHost::~WsHost() { Close(); }

void WsHost::Close() {
  if (state_ && state_->server) state_->server->Close();
}

const std::string& WsHost::Origin() const { return state_->origin; }
const std::string& WsHost::Token() const { return state_->token; }
std::string WsHost::PageUrl() const { return state_->origin + "/#token=" + state_->token; }

void WsHost::Broadcast(std::string_view name, const Json& values) {
  std::string text = DumpJson(Json{{"event", name}, {"data", values}}, false);
  // Only the copying is done under `mu`, so a page slow to take its text does not keep others from
  // joining or leaving. The copied pointers keep a socket alive even if ServeSocket erases it
  // meanwhile.
  std::vector<std::shared_ptr<hs::WebSocket>> targets;
  {
    std::lock_guard lock(state_->mu);
    targets.assign(state_->sockets.begin(), state_->sockets.end());
  }
  for (const auto& ws : targets) (void)ws->WriteText(text);
}

}  // namespace torvane::app::driver

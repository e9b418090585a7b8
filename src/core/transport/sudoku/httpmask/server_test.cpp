// The tunnel tokens and the authorise answer; the server front answered by curl byte for byte
// (the simple responses, the session token, the upload limit, the chunked download).
#include "core/transport/sudoku/httpmask/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/socket.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "testing/command.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::sudoku::httpmask::server_test {
namespace {

namespace t = torvane::testing;

TEST(TunnelAuth, TokenWindowBindingAndPrefixes) {
  EXPECT_EQ(TunnelAuth::New("  "), nullptr);
  EXPECT_TRUE(VerifyTunnelAuth(nullptr, "", "stream", "GET", "/session", 0));
  auto a = TunnelAuth::New("secret");
  ASSERT_NE(a, nullptr);
  const int64_t now = 1700000000;
  const std::string tok = a->Token("stream", "GET", "/session", now);
  EXPECT_EQ(tok.size(), 32u);
  struct Case {
    std::string value, mode, method, path;
    int64_t at;
    bool ok;
  } cases[] = {
      {tok, "stream", "GET", "/session", now, true},
      {tok, "stream", " get ", " /session ", now, true},  // trimmed, upper-cased
      {tok, "stream", "GET", "/session", now + 60, true},
      {tok, "stream", "GET", "/session", now + 61, false},
      {tok, "stream", "GET", "/session", now - 61, false},
      {tok, "poll", "GET", "/session", now, false},
      {tok, "stream", "POST", "/session", now, false},
      {tok, "stream", "GET", "/stream", now, false},
      {"Bearer " + tok, "stream", "GET", "/session", now, true},
      {"bEaReR   " + tok, "stream", "GET", "/session", now, true},
      {tok.substr(1), "stream", "GET", "/session", now, false},
      {tok + "A", "stream", "GET", "/session", now, false},
      {"", "stream", "GET", "/session", now, false},
      {"Bearer ", "stream", "GET", "/session", now, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(a->VerifyValue(c.value, c.mode, c.method, c.path, c.at), c.ok)
        << c.value << " " << c.mode << " " << c.method << " " << c.path << " " << c.at - now;
  // Another key signs differently; a token with a flipped signature bit is refused.
  EXPECT_FALSE(TunnelAuth::New("other")->VerifyValue(tok, "stream", "GET", "/session", now));
  std::string flipped = tok;
  flipped[31] = flipped[31] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a->VerifyValue(flipped, "stream", "GET", "/session", now));
}

TEST(TunnelAuth, AuthorizeAnswerAndEarlyQuery) {
  auto r = ParseAuthorizeResponse("  token=aZ09_-x!rest\ned=" +
                                  EncodeBase64(std::vector<uint8_t>{1, 2, 3}, true, false));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token, "aZ09_-x");
  EXPECT_EQ(r->early_payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ParseAuthorizeResponse("token= x").error().Text(), "empty token");
  EXPECT_EQ(ParseAuthorizeResponse("nothing").error().Text(), "missing token");
  auto empty_ed = ParseAuthorizeResponse("token=abc\ned=");
  ASSERT_TRUE(empty_ed.ok());
  EXPECT_TRUE(empty_ed->early_payload.empty());
  EXPECT_TRUE(ParseAuthorizeResponse("token=abc\ned=***")
                  .error()
                  .Text()
                  .starts_with("decode early authorize payload failed: "));

  const std::vector<uint8_t> early = {0xfb, 0xff, 0x00, 0x10};
  auto url = SetEarlyDataQuery("http://h/session?z=1&auth=x", early);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://h/session?auth=x&ed=-_8AEA&z=1");
  auto u = ParseRequestURI(url->substr(8));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->path, "/session");
  EXPECT_EQ(*ParseEarlyDataQuery(*u), early);
  EXPECT_EQ(*SetEarlyDataQuery("http://h/x", {}), "http://h/x");
  EXPECT_FALSE(ParseRequestURI("session").ok());
  EXPECT_FALSE(ParseEarlyDataQuery(*ParseRequestURI("/session?ed=a")).ok());
}

TEST(TunnelAuth, Base64BothAlphabets) {
  for (size_t n = 0; n < 8; n++) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0xf7 * (i + 1));
    for (bool url : {false, true})
      for (bool pad : {false, true}) {
        std::string s = EncodeBase64(b, url, pad);
        EXPECT_EQ(*DecodeBase64(s, url, pad), b) << s;
      }
  }
  EXPECT_EQ(EncodeBase64(std::vector<uint8_t>{0xff, 0xfe}, false, true), "//4=");
  EXPECT_FALSE(DecodeBase64("//4", false, true).ok());
  EXPECT_FALSE(DecodeBase64("//4=", true, false).ok());
  EXPECT_FALSE(DecodeBase64("a===", false, true).ok());
}

// A tunnel front on a loopback port. Each started tunnel is drained on its own thread; the
// bytes drained are counted, and a "hello" is written into it for the downloads.
struct Front {
  std::shared_ptr<TunnelServer> ts;
  std::atomic<size_t> drained{0};
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<net::ConnPtr> tunnels;
  std::vector<std::thread> threads;
  t::Server server;

  explicit Front(TunnelServer::Options o)
      : ts(TunnelServer::New(std::move(o))), server([this](net::ConnPtr c) { Serve(c); }) {}
  ~Front() {
    {
      std::lock_guard lk(mu);
      for (auto& c : tunnels) c->Close();
    }
    for (auto& th : threads) th.join();
  }
  void Serve(const net::ConnPtr& c) {
    auto h = ts->HandleConn(c);
    if (h.result == HandleResult::kPassThrough) {
      const char reply[] = "passed";
      h.conn->Write(std::span(reinterpret_cast<const uint8_t*>(reply), 6));
      h.conn->Close();
      return;
    }
    if (h.result != HandleResult::kStartTunnel) return;
    started++;
    std::lock_guard lk(mu);
    tunnels.push_back(h.conn);
    threads.emplace_back([tc = h.conn] {
      const char hello[] = "hello";
      tc->Write(std::span(reinterpret_cast<const uint8_t*>(hello), 5));
    });
    threads.emplace_back([this, tc = h.conn] {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto r = tc->Read(buf);
        drained += r.n;
        if (r.err) break;
      }
    });
  }
  std::string Url(std::string_view path) const {
    return "http://" + server.Address() + std::string(path);
  }
};

std::string Curl(const std::string& args) { return t::Run("curl -s -i --raw -m 120 " + args).out; }

TEST(TunnelServer, CurlSeesTheExactAnswers) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl") && t::HaveProgram("head"), "curl is needed");
  Front f({.mode = "stream", .pull_read_timeout = std::chrono::seconds(2)});
  const std::string st = " -H 'X-Sudoku-Tunnel: stream' ";

  // A poll request to a stream-mode server: refused with the plain 404.
  EXPECT_EQ(Curl("-H 'X-Sudoku-Tunnel: poll' " + f.Url("/session")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
  // A plain page request is not the tunnel's: handed back with its bytes.
  EXPECT_EQ(Curl("--http0.9 " + f.Url("/index.html")), "passed");

  // The authorise answer: a 22-character token, and the tunnel starts.
  const std::string auth = Curl(st + f.Url("/session"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
      "no-store\r\nPragma: no-cache\r\nContent-Length: 28\r\nConnection: close\r\n\r\ntoken=";
  ASSERT_EQ(auth.substr(0, head.size()), head) << auth;
  const std::string token = auth.substr(head.size());
  ASSERT_EQ(token.size(), 22u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_TRUE(t::Eventually([&] { return f.started.load() == 1; }, std::chrono::seconds(60)));

  // Uploads: one byte over 1 MiB is too large, exactly 1 MiB goes into the session.
  const std::string upload = f.Url("/api/v1/upload?token=" + token);
  auto post = [&](size_t n, const std::string& url) {
    return t::Run("head -c " + std::to_string(n) + " /dev/zero | curl -s -i --raw -m 120" + st +
                  "-H 'Content-Type: application/octet-stream' --data-binary @- '" + url + "'")
        .out;
  };
  const std::string simple = "Content-Type: text/plain\r\nContent-Length: ";
  EXPECT_EQ(post(1048577, upload), "HTTP/1.1 413 Request Entity Too Large\r\n" + simple +
                                       "9\r\nConnection: close\r\n\r\ntoo large");
  EXPECT_EQ(post(1048576, upload),
            "HTTP/1.1 200 OK\r\n" + simple + "2\r\nConnection: close\r\n\r\nOK");
  EXPECT_TRUE(t::Eventually([&] { return f.drained.load() == 1048576; }, std::chrono::seconds(60)));
  // An unknown session is forbidden; a method the tunnel does not use is a bad request.
  EXPECT_EQ(post(10, f.Url("/api/v1/upload?token=AAAAAAAAAAAAAAAAAAAAAA")),
            "HTTP/1.1 403 Forbidden\r\n" + simple + "9\r\nConnection: close\r\n\r\nforbidden");
  EXPECT_EQ(Curl(st + "-X PUT " + f.Url("/session")),
            "HTTP/1.1 400 Bad Request\r\n" + simple + "11\r\nConnection: close\r\n\r\nbad request");

  // The download: the streaming head, the session's bytes as one chunk, the last chunk once it
  // has been idle for the pull read time-out.
  EXPECT_EQ(Curl(st + "'" + f.Url("/stream?token=" + token) + "'"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
            "chunked\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: "
            "keep-alive\r\nX-Accel-Buffering: no\r\n\r\n5\r\nhello\r\n0\r\n\r\n");

  // Closing the session ends the tunnel's reads.
  EXPECT_EQ(post(0, upload + "&close=1"),
            "HTTP/1.1 200 OK\r\n" + simple + "2\r\nConnection: close\r\n\r\nOK");
  EXPECT_EQ(f.ts->SessionCount(), 0u);
}

// A poll session: base64 lines up, base64 chunks down with the extra line feed at the end.
TEST(TunnelServer, PollLinesBothWays) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl"), "curl is needed");
  Front f({.mode = "auto", .pull_read_timeout = std::chrono::seconds(2)});
  const std::string pl = " -H 'X-Sudoku-Tunnel: poll' ";
  const std::string auth = Curl(pl + f.Url("/session"));
  const size_t at = auth.find("token=");
  ASSERT_NE(at, std::string::npos) << auth;
  const std::string token = auth.substr(at + 6);
  auto post = [&](const std::string& body) {
    return t::Run("printf '" + body + "' | curl -s -i --raw -m 120" + pl + "--data-binary @- '" +
                  f.Url("/api/v1/upload?token=" + token) + "'")
        .out;
  };
  EXPECT_EQ(post("aGk=\\n\\n  YWI=  \\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(t::Eventually([&] { return f.drained.load() == 4; }, std::chrono::seconds(60)));
  // A line that is not base64 is a bad request; the lines before it were delivered.
  EXPECT_EQ(post("aGk=\\n!!").substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(t::Eventually([&] { return f.drained.load() == 6; }, std::chrono::seconds(60)));
  const std::string pull = Curl(pl + "'" + f.Url("/stream?token=" + token) + "'");
  EXPECT_TRUE(pull.ends_with("\r\n\r\n9\r\naGVsbG8=\n\r\n1\r\n\n\r\n0\r\n\r\n")) << pull;
}

// A hostile crowd: heads cut short, oversized heads, garbage; the front hands each back or
// closes it, and keeps no session for any of them.
TEST(TunnelServer, OversizedAndCutHeadsAreHandedBack) {
  Front f({.mode = "stream", .auth_key = "k"});
  for (const std::string& junk :
       {std::string("GET / HTTP/1.1\r\nX: ") + std::string(40000, 'a'),
        "GET /" + std::string(5000, 'b') + " HTTP/1.1\r\n\r\n", std::string("GE"),
        std::string("POST /session HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("\x16\x03\x01\x02\x00", 5)}) {
    auto c = net::Dial(Background(), "tcp", f.server.Address());
    ASSERT_TRUE(c.ok());
    (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
    if (junk.size() < 4) (*c)->CloseWrite();
    std::string got;
    uint8_t buf[256];
    (*c)->SetReadDeadline(After(std::chrono::seconds(60)));
    for (;;) {
      auto r = (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    EXPECT_EQ(got, "passed") << junk.substr(0, 20);
  }
  EXPECT_EQ(f.ts->SessionCount(), 0u);
}

}  // namespace
}  // namespace torvane::transport::sudoku::httpmask::server_test

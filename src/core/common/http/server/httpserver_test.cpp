/*
 * Exercises the HTTP toolkit at two levels: router and header tests run in memory against a writer
 * that records the reply, and fixture tests drive a real Server over loopback TCP with
 * hand-written request bytes. In the fixture, Start listens and runs Serve on its own thread,
 * Connect dials clients, and TearDown closes the server, joins the thread and checks what Serve
 * returned. Socket tests compare raw reply bytes, so header order, chunk framing and the moment of
 * closing are part of what they pin down. Reading a reply to its end needs the server to close the
 * connection, which is why many requests ask for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/common/http/server/router.h"
#include "core/common/http/server/server.h"
#include "core/common/http/server/websocket.h"
#include "core/common/net/socket.h"
#include "core/common/net/websocket.h"
#include "core/common/runtime/signal.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::httpserver::httpserver_test {
namespace {

// Records what a handler writes, for router tests without sockets.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return h; }
  // A status of 0 means nothing has been written yet, so a call after an earlier WriteHeader or
  // Write changes nothing.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Error Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  Error Flush() override { return {}; }
  // No socket stands behind this writer, so a handler that tries to take the connection over gets
  // an error.
  Result<Hijacked> Hijack() override { return Error::New("no connection"); }
  // Each call makes a new signal that nothing here fires; a handler waiting on it without a time
  // limit would hang the test.
  std::shared_ptr<Signal> ClientGone() override { return std::make_shared<Signal>(); }
  int Status() const override { return status; }
  Headers h;
  int status = 0;
  std::string body;
};

// Runs one request through the router and hands back the recorded reply. Only method and path are
// set, so a path given here must not carry a query: the router would take it as part of the last
// segment.
RecordingWriter Serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  RecordingWriter w;
  r.ServeHTTP(req, w);
  return w;
}

TEST(HttpRouter, MatchesLiteralsBeforeParametersAndReportsMethods) {
  Router r;
  // The tag tells which route won. The parameters follow in key order because Params is a sorted
  // map, so name is printed before provider although provider comes first in the path.
  auto echo = [](std::string tag) {
    return [tag](Request& req, ResponseWriter& w) {
      std::string out = tag;
      for (const auto& [k, v] : req.Params()) out += " " + k + "=" + v;
      w.Write(out);
    };
  };
  r.Route("/p/{provider}", [&](Router& p) {
    p.Get("/", echo("provider"));
    // For "/p/a/healthcheck" this route and "/{name}" both match; the literal last segment has to
    // win although both are registered for GET.
    p.Get("/healthcheck", echo("check"));
    p.Get("/{name}", echo("proxy"));
    p.Get("/{name}/healthcheck", echo("proxycheck"));
  });
  r.Delete("/c/{id}", echo("close"));
  r.Get("/files/*", echo("files"));

  // The path is split before any decoding, so "n%2Fx" stays one segment and reaches the handler
  // still encoded. In "/c/" the trailing slash is dropped, which leaves no segment for {id} and
  // gives 404, while a known path with the wrong method gives 405.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/p/a", 200, "provider provider=a"},
      {"GET", "/p/a/", 200, "provider provider=a"},
      {"GET", "/p/a/healthcheck", 200, "check provider=a"},
      {"GET", "/p/a/n%2Fx", 200, "proxy name=n%2Fx provider=a"},
      {"GET", "/p/a/b/healthcheck", 200, "proxycheck name=b provider=a"},
      {"GET", "/files/x/y", 200, "files *=x/y"},
      {"GET", "/p", 404, "404 page not found\n"},
      {"GET", "/p/a/b/c/d", 404, "404 page not found\n"},
      {"PUT", "/p/a", 405, ""},
      {"DELETE", "/c/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(r, c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
  // Of the routes above only the one for "/" under the provider matches this path, so GET is the
  // one method listed.
  EXPECT_EQ(Serve(r, "PUT", "/p/a").h.Get("Allow"), "GET");
}

TEST(HttpRouter, MiddlewareOrderAndScope) {
  Router r;
  std::string trace;
  // Each middleware adds its letter before calling next, so the trace reads from the outermost
  // layer inwards.
  auto mark = [&trace](std::string m) {
    return [&trace, m](Request& req, ResponseWriter& w, const Handler& next) {
      trace += m;
      next(req, w);
    };
  };
  r.Wrap(mark("W"));
  r.Get("/open", [&](Request&, ResponseWriter& w) {
    trace += "o";
    w.Write("x");
  });
  // The group shares the route table with r but has its own copy of the middleware list, so "A"
  // runs for routes added through g and not for "/open".
  Router g = r.Group();
  g.Use(mark("A"));
  g.Route("/sub", [&](Router& s) {
    // "B" is added to the sub-router's list alone, on top of the inherited "A": "/sub" traces
    // "WABs", while "/g", registered later on g, still traces "WAg".
    s.Use(mark("B"));
    s.Get("/", [&](Request&, ResponseWriter& w) {
      trace += "s";
      w.Write("x");
    });
  });
  g.Get("/g", [&](Request&, ResponseWriter& w) {
    trace += "g";
    w.Write("x");
  });

  Serve(r, "GET", "/open");
  EXPECT_EQ(trace, "Wo");
  trace.clear();
  Serve(r, "GET", "/sub");
  EXPECT_EQ(trace, "WABs");
  trace.clear();
  Serve(r, "GET", "/g");
  EXPECT_EQ(trace, "WAg");
  trace.clear();
  // Wrapped middleware runs also when nothing matches; route middleware does not.
  EXPECT_EQ(Serve(r, "GET", "/none").status, 404);
  EXPECT_EQ(trace, "W");
}

TEST(HttpHeaders, CanonicalKeysAndQueryDecoding) {
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-accept"), "Sec-Websocket-Accept");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Request req;
  // The query holds a repeated key, of which the first value counts, a bad escape, whose pair is
  // dropped altogether, and an empty value, which still counts as present.
  req.raw_query = "a=1&b=x+y%21&a=2&bad=%zz&c=";
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("b"), "x y!");
  EXPECT_FALSE(req.HasQuery("bad"));
  EXPECT_TRUE(req.HasQuery("c"));
  EXPECT_EQ(*PathUnescape("a%2Fb+c"), "a/b+c");
  // The escape is cut off after one hex digit, which must be an error and not a literal "%2".
  EXPECT_FALSE(PathUnescape("a%2").ok());
}

// A server on a loopback port, with raw socket clients.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(Handler h, ServerOptions o = {}) {
    server_ = std::make_unique<Server>(std::move(h), o);
    // Port 0 lets the system pick a free port, read back below. The socket already listens before
    // the serving thread starts, so a client may dial as soon as Start returns.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr_ = (*l)->Address().String();
    serve_ = std::thread([this, l = *l] { serve_err_ = server_->Serve(l); });
  }
  void TearDown() override {
    // Close makes Serve return, so it has to come before the join. A thread still joinable when it
    // is destroyed would end the whole test program.
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
    if (server_) {
      EXPECT_TRUE(Is(serve_err_, ErrServerClosed)) << serve_err_.Text();
    }
  }
  // The deadline turns a server that never answers or never closes into a failed check after five
  // seconds instead of a hang.
  net::ConnPtr Connect() {
    auto c = net::Dial(Background(), "tcp", addr_);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(After(seconds(5)));
    return *c;
  }
  static void Send(const net::ConnPtr& c, std::string_view s) {
    ASSERT_FALSE(c->Write(torvane::testing::Bytes(s)).err);
  }
  // Everything until the peer closes.
  static std::string ReadAll(const net::ConnPtr& c) { return testing::ReadAll(*c); }
  // Reads until `until` has been seen.
  static std::string ReadUntil(const net::ConnPtr& c, std::string_view until) {
    std::string out;
    // One byte at a time, so nothing behind the marker is consumed and a later read on the same
    // connection starts right after it.
    uint8_t buf[1];
    while (out.find(until) == std::string::npos) {
      auto r = c->Read(buf);
      // On an error the text read so far is returned, so the caller's comparison fails and shows
      // how far the reply got.
      if (r.err) break;
      out.push_back(static_cast<char>(buf[0]));
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::thread serve_;
  // Written by the serving thread and read only after the join in TearDown, so it needs no lock.
  Error serve_err_;
  std::string addr_;
};

TEST_F(ServerFixture, KeepAliveBodiesAndPipelining) {
  Start([](Request& req, ResponseWriter& w) {
    auto body = req.BodyText();
    w.Header().Set("X-Path", req.path);
    w.Write(req.method + ":" + (body.ok() ? *body : "ERR " + body.error().Text()));
  });
  auto c = Connect();
  // Two pipelined requests, the first with a chunked body, then one asking to close.
  Send(c,
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "PUT /b?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
       "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = ReadAll(c);
  EXPECT_NE(all.find("X-Path: /a\r\n"), std::string::npos) << all;
  // "POST:abc" is 8 bytes long.
  EXPECT_NE(all.find("Content-Length: 8\r\n"), std::string::npos) << all;
  // Header fields are written in key order, so X-Path ends the head and the body follows directly.
  // The next status line right behind "POST:abc" shows that the length was exact and the replies
  // kept the order of the requests.
  EXPECT_NE(all.find("X-Path: /a\r\n\r\nPOST:abcHTTP/1.1 200 OK\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Path: /b\r\n\r\nPUT:hiHTTP/1.1 200 OK\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("GET:")) << all;
}

// A listener whose first accepts fail as when the descriptor table is full.
class ShortOfDescriptors final : public net::Listener {
 public:
  ShortOfDescriptors(net::ListenerPtr inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  Result<net::ConnPtr> Accept() override {
    // With failures at 3, the first three calls see 3, 2 and 1 and fail; the fourth sees 0 and
    // reaches the real listener.
    if (failures_-- > 0)
      return OpError("accept", "tcp", inner_->Address().String(), ErrnoError(EMFILE));
    return inner_->Accept();
  }
  Error Close() override { return inner_->Close(); }
  net::Addr Address() const override { return inner_->Address(); }

 private:
  net::ListenerPtr inner_;
  int failures_;
};

// Running out of descriptors for a moment does not end the server: it serves once some are free.
TEST_F(ServerFixture, AcceptOutOfDescriptorsDoesNotEndTheServer) {
  // Sets up by hand what Start does, because Serve must be given the wrapping listener; the same
  // members are filled so that TearDown works unchanged.
  server_ = std::make_unique<Server>([](Request&, ResponseWriter& w) { w.Write("up"); });
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  addr_ = (*l)->Address().String();
  auto flaky = std::make_shared<ShortOfDescriptors>(*l, 3);
  serve_ = std::thread([this, flaky] { serve_err_ = server_->Serve(flaky); });
  // The system completes the connection on the listening socket before any accept succeeds, so the
  // dial works during the failures and the request waits for the fourth call.
  auto c = Connect();
  Send(c, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ReadAll(c).ends_with("up"));
}

TEST_F(ServerFixture, ChunkedBodyArrivingByteByByte) {
  Start([](Request& req, ResponseWriter& w) {
    auto body = req.BodyText();
    w.Write(body.ok() ? *body : body.error().Text());
  });
  // An empty body is its final chunk alone, the case the parser needs offered whole.
  for (auto [body, want] : {std::pair{"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", "hello"},
                            std::pair{"0\r\n\r\n", ""}, std::pair{"00;x=1\r\n\r\n", ""}}) {
    auto c = Connect();
    Send(c,
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // The pause lets the server read most bytes on their own, so size lines, line ends and the
    // trailer arrive split at every position.
    for (std::string_view rest = body; !rest.empty(); rest.remove_prefix(1)) {
      Send(c, rest.substr(0, 1));
      std::this_thread::sleep_for(milliseconds(2));
    }
    std::string reply = ReadAll(c);
    // Matching the blank line that ends the head together with the body makes the empty cases
    // strict: nothing may follow the head.
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + want)) << body << " -> " << reply;
  }
}

TEST_F(ServerFixture, BadRequestsAndHeaderLimit) {
  ServerOptions o;
  // Small enough that the third request, with a field of 400 bytes, goes over it. The first
  // request is no HTTP request line and the second lacks the Host field that HTTP/1.1 demands.
  o.max_header_bytes = 256;
  Start([](Request&, ResponseWriter& w) { w.Write("ok"); }, o);
  for (std::string bad :
       {std::string("NOT HTTP\r\n\r\n"), std::string("GET / HTTP/1.1\r\n\r\n"),
        "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(400, 'a') + "\r\n\r\n"}) {
    auto c = Connect();
    Send(c, bad);
    std::string reply = ReadAll(c);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400") || reply.starts_with("HTTP/1.1 431")) << reply;
  }
}

TEST_F(ServerFixture, CappedBodyIsNotReadWhole) {
  Start([](Request& req, ResponseWriter& w) {
    // Twenty bytes arrive against a limit of 10, so the body is known to be too long without the
    // rest of it.
    auto body = req.ReadBody(10);
    // The comparison prints as 1 or 0, so "over 1" means that the data kept was at most 64 KiB.
    w.Write(body.ok() ? (body->over_limit ? "over " + std::to_string(body->data.size() <= 64 * 1024)
                                          : body->data)
                      : body.error().Text());
  });
  auto c = Connect();
  // Announce 100 MB but send only the first part: the handler answers without waiting for
  // the rest, and the connection is not reused.
  Send(c, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(20, 'z'));
  std::string reply = ReadAll(c);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("over 1")) << reply;
}

// A body refused at its limit while the client still sends the rest: the client finishes
// sending and reads the whole answer (closing with the rest unread would reset the connection
// and could take the answer with it).
TEST_F(ServerFixture, AnswerToABodyOverTheLimitReachesAClientStillSending) {
  Start([](Request& req, ResponseWriter& w) {
    // The limit is 1 MiB and the client sends 6 MiB, so most of the body is still under way when
    // the answer is written.
    auto body = req.ReadBody(1 << 20);
    w.WriteHeader(body.ok() && body->over_limit ? 413 : 200);
    w.Write("refused");
  });
  // Whether a reset overtakes the answer depends on timing, so a single good round would prove
  // little.
  for (int i = 0; i < 5; ++i) {
    auto c = Connect();
    const size_t size = 6 << 20;
    std::string request = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n" + std::string(size, 'b');
    // The whole request goes out before the answer is read, as a client that does not look at
    // answers before it is done sending.
    ASSERT_FALSE(c->Write(torvane::testing::Bytes(request)).err) << i;
    std::string reply = ReadAll(c);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << i << ": " << reply;
    EXPECT_TRUE(reply.ends_with("refused")) << i << ": " << reply;
  }
}

// A handler that passes the body on as it arrives: pieces in order, never more than the
// connection delivers at once, the limit counted over the whole body, and keep-alive after a
// body read to its end.
TEST_F(ServerFixture, BodyStreamedInPieces) {
  Start([](Request& req, ResponseWriter& w) {
    std::string all, piece;
    size_t pieces = 0, largest = 0;
    Error e;
    // An error or an empty piece ends the loop; e is checked afterwards to tell the two apart.
    while (!(e = req.ReadBodyPiece(1 << 20, piece)) && !piece.empty()) {
      all += piece;
      ++pieces;
      largest = std::max(largest, piece.size());
    }
    if (e) {
      w.Write("error: " + e.Text());
      return;
    }
    // Packs the checks into one line: total size, whether there was more than one piece, whether
    // the largest was within 64 KiB, and the first and last three bytes. The 600006-byte body
    // gives "600006 1 1 abc|xyz" and no body gives "0 0 1 |".
    w.Write(std::to_string(all.size()) + " " + std::to_string(pieces > 1) + " " +
            std::to_string(largest <= 64 * 1024) + " " + all.substr(0, 3) + "|" +
            (all.size() > 3 ? all.substr(all.size() - 3) : ""));
  });
  struct Case {
    std::string name;
    std::string request;
    std::string reply_end;
  };
  const std::string big(600000, 'x');
  const std::string big_body = "abc" + big + "xyz";
  std::string chunked;
  // Chunks of 70000 bytes are larger than 64 KiB, so one chunk has to be handed over in several
  // pieces. The 600006 bytes make eight full chunks and one of 40006, each with its size in hex.
  for (size_t at = 0; at < big_body.size(); at += 70000) {
    std::string part = big_body.substr(at, 70000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // One byte more than the handler's limit: 1048577, written as 100001 in the chunk size line
  // below. No length is announced there, so the excess shows only in the chunked data.
  const std::string over((1 << 20) + 1, 'o');
  const Case cases[] = {
      {"length",
       "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big_body.size()) +
           "\r\n\r\n" + big_body,
       "600006 1 1 abc|xyz"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "600006 1 1 abc|xyz"},
      {"empty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "0 0 1 |"},
      {"announced over", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "error: http: request body too large"},
      {"arrived over",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + over +
           "\r\n0\r\n\r\n",
       "error: http: request body too large"},
  };
  for (const auto& c : cases) {
    auto conn = Connect();
    // A second request on the same connection shows whether it was kept.
    Send(conn, c.request + "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = ReadAll(conn);
    EXPECT_NE(reply.find(c.reply_end), std::string::npos) << c.name << ": " << reply.substr(0, 300);
    const bool refused = c.reply_end.starts_with("error");
    // The follow-up GET has no body, so its reply ends in "0 0 1 |". It has to appear after a body
    // read to its end and must be missing after a refusal, when the connection is not reused.
    EXPECT_EQ(reply.find("\r\n\r\n0 0 1 |") != std::string::npos, !refused || c.name == "empty")
        << c.name << ": " << reply.substr(0, 300);
  }
  // 100-continue is sent only for a body within the limit.
  auto conn = Connect();
  Send(conn, "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body is held back until the interim reply has come, so a server that waited for the body
  // first would run into the deadline.
  EXPECT_EQ(ReadUntil(conn, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  Send(conn, "hello");
  EXPECT_NE(ReadUntil(conn, "hel|llo").find("5 0 1 hel|llo"), std::string::npos);
  auto refused = Connect();
  Send(refused,
       "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
  std::string reply = ReadAll(refused);
  // The announced length alone is over the limit, so the client must get the final answer without
  // being invited to send.
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("error: http: request body too large")) << reply;
}

TEST_F(ServerFixture, StreamedReplyIsChunkedAndClientDepartureIsSeen) {
  auto handler_done = std::make_shared<Signal>();
  Start([handler_done](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("first\n");
    // Sends the head before the length of the reply is known, which is what makes it chunked.
    w.Flush();
    auto gone = w.ClientGone();
    // Waits without a limit; the client's departure has to release it. The test's own wait below
    // is bounded instead.
    gone->Wait();
    handler_done->Fire();
  });
  auto c = Connect();
  Send(c, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = ReadUntil(c, "first\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // The chunk size 6 counts "first" and its line feed.
  EXPECT_NE(head.find("\r\n6\r\nfirst\n\r\n"), std::string::npos) << head;
  // Closes only the sending side, which the server sees as the end of the client's data. The cast
  // relies on a "tcp" dial giving a TCPConn.
  std::static_pointer_cast<net::TCPConn>(c)->CloseWrite();
  EXPECT_TRUE(handler_done->WaitFor(seconds(5)));
}

TEST_F(ServerFixture, CloseEndsOpenConnections) {
  auto entered = std::make_shared<Signal>();
  // The handler writes until Write or Flush fails, so it returns only once its connection has been
  // closed under it.
  Start([entered](Request&, ResponseWriter& w) {
    w.Flush();
    entered->Fire();
    while (!w.Write("x") && !w.Flush()) std::this_thread::sleep_for(milliseconds(5));
  });
  auto c = Connect();
  Send(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait Close could come before the handler runs, and no open stream would be
  // tested.
  ASSERT_TRUE(entered->WaitFor(seconds(5)));
  // TearDown calls Close again, so a second call must do no harm.
  server_->Close();
  ReadAll(c);  // ends: the server closed the connection
  SUCCEED();
}

TEST(WebSocketFrames, HeaderLengthForms) {
  // 0x81 is the final-frame bit with the text opcode. Lengths up to 125 fit in the second byte;
  // 200 needs the marker 126 and two bytes (0x00C8), and 70000 the marker 127 and eight bytes
  // (0x11170), high byte first. The mask bit stays clear because servers send unmasked frames.
  EXPECT_EQ(EncodeWsFrameHeader(WsOpcode::kText, 5), (std::vector<uint8_t>{0x81, 5}));
  EXPECT_EQ(EncodeWsFrameHeader(WsOpcode::kText, 200),
            (std::vector<uint8_t>{0x81, 126, 0x00, 0xC8}));
  EXPECT_EQ(EncodeWsFrameHeader(WsOpcode::kText, 70000),
            (std::vector<uint8_t>{0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
}

// A client frame with a mask.
std::string ClientFrame(uint8_t first, std::string payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(first));
  // Only the one-byte length form is built, so payload must not exceed 125 bytes; a longer one
  // would run into the markers or the mask bit.
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  if (masked) {
    uint32_t key = 0x11223344;
    // The key goes out lowest byte first (44 33 22 11), which has to agree with the order in which
    // MaskWebSocket applies it.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(key >> (8 * i)));
    std::vector<uint8_t> p(payload.begin(), payload.end());
    net::MaskWebSocket(key, p);
    payload.assign(p.begin(), p.end());
  }
  return f + payload;
}

TEST_F(ServerFixture, WebSocketReadsMaskedFramesAnswersPingAndClose) {
  Start([](Request& req, ResponseWriter& w) {
    auto ws = UpgradeWebSocket(req, w);
    if (!ws.ok()) return;
    while (true) {
      // The handler sees whole messages only: joining fragments and answering ping and close
      // happen beneath this call, which fails once the client has closed and so ends the loop.
      auto m = (*ws)->ReadMessage();
      if (!m.ok()) break;
      (*ws)->WriteText("echo:" + m->data);
    }
  });
  auto c = Connect();
  Send(c,
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = ReadUntil(c, "\r\n\r\n");
  // The accept value is derived from the key in the request, so the two strings can only be
  // changed together.
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  // Fragmented text, a ping in between, then close.
  Send(c, ClientFrame(0x01, "he") + ClientFrame(0x89, "pp") + ClientFrame(0x80, "llo") +
              ClientFrame(0x88, std::string("\x03\xe8", 2)));
  std::string rest = ReadAll(c);
  // The pong comes first because the ping arrived between the fragments, before the message was
  // complete; then the ten-byte echo, then the close with the client's code 1000 (0x03E8). The
  // literal is split after \x0a because the "e" of "echo" would otherwise be read as another hex
  // digit.
  EXPECT_EQ(rest, std::string("\x8a\x02pp\x81\x0a"
                              "echo:hello\x88\x02\x03\xe8",
                              20));

  auto c2 = Connect();
  Send(c2,
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ReadUntil(c2, "\r\n\r\n");
  // Clients must mask their frames, so this one has to be answered with a close and not with an
  // echo.
  Send(c2, ClientFrame(0x81, "x", /*masked=*/false));
  EXPECT_EQ(ReadAll(c2), std::string("\x88\x02\x03\xea", 4));  // 1002 protocol error
}

}  // namespace
}  // namespace torvane::httpserver::httpserver_test

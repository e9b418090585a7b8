/*
 * Runs the bridge's HTTP servers for real: a server test starts one through the app's call
 * interface, sends requests with curl or a raw connection, and checks the answer, the files on
 * disk or the events. The test also plays the page: it listens for the event named after the
 * server's identifier and answers under the request id that comes first in the event's values. The
 * fixture holds the port and stops the server "s" at the end. The last test feeds the multipart
 * parser directly, with no server. The curl, openssl and ss programs must be on the machine.
 */
#include "app/bridge/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/bridge/fixture_test.h"
#include "app/bridge/multipart.h"
#include "app/bridge/paths.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/ports.h"
#include "testing/wait.h"

namespace torvane::app::bridge::servers_test {
namespace {

using torvane::testing::RunOutput;

// Servers run under the identifier "s" unless a test picks another; the destructor stops only "s",
// so a test that starts one under another name stops it itself.
class ServerTest : public testutil::AppTest {
 protected:
  ServerTest() {
    app_->SetPageReady();
    port_ = torvane::testing::ReservePort();
  }
  // The result is ignored, so a test that has already stopped "s", or never got it started, still
  // ends normally.
  ~ServerTest() override { Call("StopServer", "[\"s\"]"); }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(port_); }
  // The address is the same on each call, so a second identifier started this way while "s" runs
  // finds the port busy. A null for options reaches the method as a JSON null.
  std::string Start(Json options, const std::string& id = "s") {
    return Flag("StartServer",
                Json::array({"127.0.0.1:" + std::to_string(port_), id, options}).dump());
  }
  // "status body" of a curl call.
  std::string Curl(const std::string& args) {
    // The -w format appends a space and the status code, so a body "alpha" sent with 200 reads
    // "alpha 200". The arguments pass through a shell, so values with spaces need their own
    // quotes.
    return RunOutput("curl -s -m 20 -w ' %{http_code}' " + args);
  }
  uint16_t port_;
};

TEST_F(ServerTest, RegistryStartStopList) {
  // With no server the list is empty text, so nothing follows the colon.
  EXPECT_EQ(Flag("ListServer", "[]"), "true:");
  ASSERT_EQ(Start(nullptr), "true:Success");
  // Both the identifier and the port clash here; the message shows that the identifier is checked
  // first.
  EXPECT_EQ(Start(nullptr), "false:server already exists");
  // The second server needs a port of its own, as Start would reuse the one "s" holds.
  uint16_t other = torvane::testing::ReservePort();
  EXPECT_EQ(
      Flag("StartServer", Json::array({"127.0.0.1:" + std::to_string(other), "t", nullptr}).dump()),
      "true:Success");
  std::string list = Flag("ListServer", "[]");
  // Either order of the identifiers is accepted.
  EXPECT_TRUE(list == "true:s|t" || list == "true:t|s") << list;
  EXPECT_EQ(Flag("StopServer", "[\"t\"]"), "true:Success");
  EXPECT_EQ(Flag("StopServer", "[\"t\"]"), "false:server not found");
  // A busy address, bad routes and a broken key pair release the identifier.
  EXPECT_EQ(Start(nullptr, "u").rfind("false:Failed to bind address: ", 0), 0u);
  // "s" still holds the port, yet the error names the route, so routes are checked before the
  // address is bound. The key pair below is likewise loaded before the bind.
  EXPECT_EQ(Start(Json{{"StaticPath", "."}, {"StaticRoute", "/"}}, "u"),
            "false:Invalid static route: \"/\"");
  EXPECT_EQ(Start(Json{{"UploadPath", "up"}, {"UploadRoute", "nope"}}, "u"),
            "false:Invalid upload route: \"nope\"");
  Put("bad.pem", "not a pem");
  EXPECT_EQ(Start(Json{{"Cert", "bad.pem"}, {"Key", "bad.pem"}}, "u")
                .rfind("false:Failed to load TLS cert: ", 0),
            0u);
  // None of the four failed starts may leave "u" in the list.
  EXPECT_EQ(Flag("ListServer", "[]"), "true:s");
  EXPECT_EQ(Flag("StopServer", "[\"s\"]"), "true:Success");
  EXPECT_EQ(Start(nullptr), "true:Success");  // the identifier is free again
}

TEST_F(ServerTest, RequestsGoToThePageAndItsAnswerComesBack) {
  ASSERT_EQ(Start(nullptr), "true:Success");
  std::vector<Json> seen;
  std::mutex mu;
  // The event carries five values: request id, method, target with its query, headers and the body
  // in base64. The listener may run on another thread than the test, so the list is guarded; the
  // lock is released before the answer is sent.
  app_->events().On("s", [&](const Json& v) {
    {
      std::lock_guard lock(mu);
      seen.push_back(v);
    }
    std::string rid = v[0];
    std::string target = v[2];
    // An answer of three values instead of four is not used at all: the client gets the default
    // status 200 and the default body, not 201.
    if (target.rfind("/three", 0) == 0) {
      app_->OnPageEvent(rid, Json::array({201, "{}", "ignored"}));
    } else if (target == "/bad64") {
      // In binary mode the body is base64; "!!" fails at its first byte, and the client gets the
      // decoding error with status 500.
      app_->OnPageEvent(rid, Json::array({201, "{}", "!!", "{\"Mode\":\"Binary\"}"}));
    } else if (target == "/status") {
      // 5000 is no valid status code, so the client gets a 500 that names it.
      app_->OnPageEvent(rid, Json::array({5000, "{}", "x", "{}"}));
    } else {
      // The fraction of 201.7 is cut off, giving 201. The option key is matched as "mode" here and
      // as "Mode" above, and the header name comes back as "X-Answer".
      app_->OnPageEvent(rid, Json::array({201.7, "{\"x-answer\":\"yes\"}", Base64Encode("bin\x01"),
                                          "{\"mode\":\"Binary\"}"}));
      app_->OnPageEvent(rid, Json::array({202, "{}", "second", "{}"}));  // dropped
    }
  });
  std::string out = RunOutput("curl -s -m 20 -i -X PATCH -H 'X-Test: 1' --data-raw 'hello' '" +
                              Base() + "/api/x?q=1'");
  EXPECT_NE(out.find("HTTP/1.1 201"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Answer: yes"), std::string::npos) << out;
  EXPECT_NE(out.find("bin\x01"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    // A request id is the server's identifier followed by a running number, so the first request
    // to "s" is "s1".
    EXPECT_EQ(seen[0][0], "s1");
    EXPECT_EQ(seen[0][1], "PATCH");
    EXPECT_EQ(seen[0][2], "/api/x?q=1");
    // A header's values arrive as a list, even when there is only one.
    EXPECT_EQ(seen[0][3]["X-Test"], Json::array({"1"}));
    EXPECT_EQ(seen[0][4], Base64Encode("hello"));
  }
  EXPECT_EQ(Curl(Base() + "/three"), "A sample http server 200");
  EXPECT_EQ(Curl(Base() + "/bad64"), "illegal base64 data at input byte 0 500");
  EXPECT_EQ(Curl(Base() + "/status"), "invalid status code 5000 500");
  // "s2" was the "/three" request; the listener waiting for its answer must be gone once the
  // request is finished.
  EXPECT_EQ(app_->events().ListenerCount("s2"), 0u);
  // A forwarded body past 20 MiB is refused.
  Put("big.bin", std::string(20971521, 'b'));
  // 20 MiB is 20971520 bytes, so this file is one byte too long.
  std::string big = Curl("--data-binary @" + (dir_ / "big.bin") + " " + Base() + "/big");
  EXPECT_EQ(big.rfind("Failed to read request body: ", 0), 0u) << big.substr(0, 200);
}

TEST_F(ServerTest, StaticRouteServesOnlyRegularFilesBelowItsFolder) {
  Put("site/index.html", "<p>index</p>");
  Put("site/a.txt", "alpha");
  Put("secret.txt", "secret");
  // The link lies inside the served folder but points to a file outside it, so its own path alone
  // would look acceptable.
  ASSERT_EQ(symlink((dir_ / "secret.txt").c_str(), (dir_ / "site/link.txt").c_str()), 0);
  ASSERT_EQ(Start(Json{{"StaticPath", "site"},
                       {"StaticRoute", "/static/"},
                       {"StaticHeaders", {{"access-control-allow-origin", "*"}}}}),
            "true:Success");
  EXPECT_EQ(Curl(Base() + "/static/a.txt"), "alpha 200");
  // A request for the folder itself is answered with its index.html.
  EXPECT_EQ(Curl(Base() + "/static/"), "<p>index</p> 200");
  // Without --path-as-is curl would resolve the ".." itself and the server would never see it. The
  // next request hides the same step as "%2e%2e", which becomes ".." only after percent-decoding.
  EXPECT_EQ(Curl("--path-as-is " + Base() + "/static/../secret.txt"), "404 page not found 404");
  EXPECT_EQ(Curl("--path-as-is " + Base() + "/static/%2e%2e/secret.txt"), "404 page not found 404");
  EXPECT_EQ(Curl(Base() + "/static/link.txt"), "404 page not found 404");
  // OPTIONS is answered with 204 and no body, and still carries the configured static headers.
  std::string opt = RunOutput("curl -s -i -X OPTIONS " + Base() + "/static/a.txt");
  EXPECT_NE(opt.find("HTTP/1.1 204"), std::string::npos);
  EXPECT_NE(opt.find("Access-Control-Allow-Origin: *"), std::string::npos) << opt;
  // A larger file streams whole.
  Put("site/big.bin", std::string(3 << 20, 'q'));
  EXPECT_EQ(RunOutput("curl -s " + Base() + "/static/big.bin | wc -c"), "3145728\n");
}

TEST_F(ServerTest, UploadRouteStoresFilesByTheirLastName) {
  ASSERT_EQ(Start(Json{{"UploadPath", "up"},
                       {"UploadRoute", "/upload"},
                       {"MaxUploadSize", 100000},
                       {"UploadHeaders", {{"x-up", "1"}}}}),
            "true:Success");
  Put("one.txt", "first file");
  Put("two.bin", "second");
  // One form carries a plain field and two files; the name "dir/two.bin" is stored as "two.bin",
  // without creating a folder.
  EXPECT_EQ(Curl("-F 'field=plain' -F 'a=@" + (dir_ / "one.txt") + "' -F 'b=@" +
                 (dir_ / "two.bin") + ";filename=dir/two.bin' " + Base() + "/upload"),
            "File uploaded successfully 200");
  EXPECT_EQ(dir_.Read("up/one.txt"), "first file");
  EXPECT_EQ(dir_.Read("up/two.bin"), "second");
  // A raw PUT takes its name from X-Filename, again by the last element: "a/b/../c.txt" gives
  // "c.txt".
  EXPECT_EQ(
      Curl("-X PUT -H 'X-Filename: a/b/../c.txt' --data-binary 'raw body' " + Base() + "/upload"),
      "File uploaded successfully 200");
  EXPECT_EQ(dir_.Read("up/c.txt"), "raw body");
  // The last element of ".." is refused as a name, which gives a different message from a header
  // that is absent.
  EXPECT_EQ(Curl("-X PUT -H 'X-Filename: ..' --data 'x' " + Base() + "/upload"),
            "Invalid X-Filename 400");
  EXPECT_EQ(Curl("-X PUT --data 'x' " + Base() + "/upload"), "Missing X-Filename 400");
  Put("huge.bin", std::string(200000, 'h'));
  std::string over = Curl("-X PUT -H 'X-Filename: huge.bin' --data-binary @" + (dir_ / "huge.bin") +
                          " " + Base() + "/upload");
  // 200000 bytes exceed the MaxUploadSize of 100000 set above.
  EXPECT_EQ(over, "http: request body too large 500");
  struct stat st;
  // stat has to fail: a refused upload leaves no partial file under its name.
  EXPECT_NE(stat((dir_ / "up/huge.bin").c_str(), &st), 0);
  // The upload route refuses GET, and the refusal still carries the configured upload headers.
  std::string get = RunOutput("curl -s -i " + Base() + "/upload");
  EXPECT_NE(get.find("HTTP/1.1 405"), std::string::npos);
  EXPECT_NE(get.find("X-Up: 1"), std::string::npos);
  EXPECT_NE(get.find("Method not allowed"), std::string::npos);
}

// A web page on another site (or one whose name was rebound to loopback) can reach these
// servers through the browser: its uploads and reads are refused before any file is touched;
// the application's page, loopback pages, the server's own pages and programs are served.
TEST_F(ServerTest, RequestsFromOtherPagesAreRefused) {
  Put("site/a.txt", "alpha");
  ASSERT_EQ(Start(Json{{"StaticPath", "site"},
                       {"StaticRoute", "/static/"},
                       {"UploadPath", "up"},
                       {"UploadRoute", "/upload"}}),
            "true:Success");
  // The forms below upload under this existing name, so its content shows whether a refused
  // request wrote anything.
  Put("up/keep.txt", "old");
  Put("evil.txt", "overwritten");
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  const std::string form = "-F 'a=@" + (dir_ / "evil.txt") + ";filename=keep.txt' ";
  struct Case {
    std::string headers;
    bool served;
  } cases[] = {
      {"-H 'Origin: http://evil.example'", false},
      {"-H 'Origin: null'", false},
      {"-H 'Origin: http://127.0.0.1.evil.example'", false},
      {"-H 'Host: rebound.example:" + std::to_string(port_) + "'", false},
      {"-H 'Host: rebound.example' -H 'Origin: http://rebound.example'", false},
      {"", true},
      {"-H 'Origin: http://localhost:5173'", true},
      {"-H 'Origin: http://" + own + "'", true},
      {"-H 'Host: localhost' -H 'Origin: tarnwell://page'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string upload = Curl(c.headers + " " + form + Base() + "/upload");
    const std::string read = Curl(c.headers + " " + Base() + "/static/a.txt");
    if (c.served) {
      EXPECT_EQ(upload, "File uploaded successfully 200");
      EXPECT_EQ(read, "alpha 200");
      // Restores the old content so that each row starts from the same file, whatever the order of
      // the table.
      Put("up/keep.txt", "old");
    } else {
      EXPECT_EQ(upload, "Forbidden 403");
      EXPECT_EQ(read, "Forbidden 403");
      EXPECT_EQ(dir_.Read("up/keep.txt"), "old");
    }
  }
}

// The largest file in a folder, by size (the temporary file of an upload in flight).
off_t LargestFileIn(const std::string& dir) {
  off_t largest = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // A file can be renamed or removed between the listing and the size query; with the error code
    // it is skipped instead of throwing.
    std::error_code ec;
    auto size = std::filesystem::file_size(e.path(), ec);
    if (!ec) largest = std::max<off_t>(largest, static_cast<off_t>(size));
  }
  return largest;
}

// Counts temporary files too, so a result of 1 means that an upload left nothing beside the stored
// file.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(ServerTest, UploadsStreamToTheirFileAndTheLimitKeepsTheOldOne) {
  ASSERT_EQ(Start(Json{{"UploadPath", "up"}, {"UploadRoute", "/upload"}}), "true:Success");
  Put("up/keep.bin", "old content");
  // The first half of a body is on disk while the client still holds back the second, and the
  // name keeps its old content until the body is complete.
  constexpr size_t kHalf = 1 << 20;
  // A raw connection lets the test pause in the middle of a body, which curl would send in one go.
  auto conn = torvane::testing::Connect(port_);
  ASSERT_TRUE(conn);
  // Returns the write's error, which is false on success, hence ASSERT_FALSE around the calls.
  auto send = [&](const std::string& text) {
    return conn->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).err;
  };
  ASSERT_FALSE(
      send("PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: keep.bin\r\n"
           "Content-Length: " +
           std::to_string(2 * kHalf) + "\r\n\r\n" + std::string(kHalf, 'a')));
  // Up to one write of 256 KiB may still be in memory, so at least 1048576 - 262144 = 786432 bytes
  // must be on disk. The old keep.bin has only 11 bytes, so a file that large can only be the
  // upload in flight.
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    return LargestFileIn(dir_ / "up") >= off_t(kHalf - kUploadWriteBytes);
  })) << LargestFileIn(dir_ / "up");
  EXPECT_EQ(dir_.Read("up/keep.bin"), "old content");
  ASSERT_FALSE(send(std::string(kHalf, 'b')));
  std::string pending;
  std::string head = torvane::testing::ReadUntil(*conn, "File uploaded successfully", pending);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  conn->Close();
  EXPECT_EQ(dir_.Read("up/keep.bin"), std::string(kHalf, 'a') + std::string(kHalf, 'b'));
  // The temporary file has taken the place of the old one, so the folder holds a single entry.
  EXPECT_EQ(FilesIn(dir_ / "up"), 1u);

  // Over the default limit of 50 MiB, announced or not: refused, the old file kept, nothing
  // left behind.
  Put("up/keep.bin", "old content");
  // One byte more than 50 MiB: 52428801 bytes. The truncate further down cuts that byte off for
  // the upload that must succeed.
  Put("over.bin", std::string((50 << 20) + 1, 'o'));
  const std::string over = dir_ / "over.bin";
  EXPECT_EQ(
      Curl("-X PUT -H 'X-Filename: keep.bin' --data-binary @" + over + " " + Base() + "/upload"),
      "http: request body too large 500");
  // A chunked body announces no length, so the limit can only be noticed while the bytes arrive.
  EXPECT_EQ(Curl("-X PUT -H 'X-Filename: keep.bin' -H 'Transfer-Encoding: chunked' "
                 "--data-binary @" +
                 over + " " + Base() + "/upload"),
            "http: request body too large 500");
  EXPECT_EQ(Curl("-F 'a=@" + over + ";filename=keep.bin' " + Base() + "/upload"),
            "Error reading upload stream: http: request body too large 500");
  EXPECT_EQ(Curl("-H 'Transfer-Encoding: chunked' -F 'a=@" + over + ";filename=keep.bin' " +
                 Base() + "/upload"),
            "Error reading upload stream: http: request body too large 500");
  EXPECT_EQ(dir_.Read("up/keep.bin"), "old content");
  EXPECT_EQ(FilesIn(dir_ / "up"), 1u);
  // Exactly the limit lands.
  ASSERT_EQ(truncate(over.c_str(), 50 << 20), 0);
  EXPECT_EQ(
      Curl("-X PUT -H 'X-Filename: keep.bin' --data-binary @" + over + " " + Base() + "/upload"),
      "File uploaded successfully 200");
  EXPECT_EQ(LargestFileIn(dir_ / "up"), off_t(50 << 20));
}

TEST_F(ServerTest, TlsAndAnEmptyHostOnLoopback) {
  // A self-signed pair made for this run; curl accepts it below only because of -k. The options
  // name the files relative to the test folder, while openssl gets full paths.
  ASSERT_EQ(torvane::testing::Run(
                "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                (dir_ / "key.pem") + " -out " + (dir_ / "cert.pem") + " 2>/dev/null")
                .status,
            0);
  ASSERT_EQ(Flag("StartServer", Json::array({":" + std::to_string(port_), "s",
                                             Json{{"Cert", "cert.pem"}, {"Key", "key.pem"}}})
                                    .dump()),
            "true:Success");
  app_->events().On("s", [&](const Json& v) {
    app_->OnPageEvent(v[0].get<std::string>(), Json::array({200, "{}", "over tls", "{}"}));
  });
  EXPECT_EQ(Curl("-k https://127.0.0.1:" + std::to_string(port_) + "/"), "over tls 200");
  // The listening socket must show the loopback address; one bound to every interface would be
  // listed with a wildcard address instead.
  std::string ss = RunOutput("ss -Hltn 'sport = :" + std::to_string(port_) + "'");
  EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << ss;
}

TEST_F(ServerTest, AnUnansweredRequestTimesOutAfterAMinute) {
  ASSERT_EQ(Start(nullptr), "true:Success");
  auto start = std::chrono::steady_clock::now();
  // No listener answers this request. The curl limit of 90 seconds outlasts the server's minute,
  // whereas the 20 seconds in Curl would end the request first.
  EXPECT_EQ(RunOutput("curl -s -m 90 -w ' %{http_code}' " + Base() + "/wait"),
            "Request timed out 504");
  // 59 seconds instead of 60 leaves a little slack for the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
  // The timeout must also remove the listener that waited for the answer to "s1".
  EXPECT_EQ(app_->events().ListenerCount("s1"), 0u);
}

// The body holds the awkward cases: text before the first and after the last boundary, an escaped
// quote in a file name, and a content line that begins like the boundary but goes on as
// "--XyZnot".
TEST(Multipart, PartsInPiecesAndBrokenBodies) {
  std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\n--XyZnot\r\n--XyZ--\r\nepilogue";
  // With a step of 1 the boundaries and headers are split at every byte; the last step feeds the
  // body in one piece.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, body.size()}) {
    std::vector<std::string> events;
    MultipartParser p("XyZ", {[&](const PartHead& h) {
                                events.push_back("begin " + h.name + " " + h.filename);
                                return Error();
                              },
                              [&](std::string_view d) {
                                // How many pieces the data arrives in depends on the step, so
                                // neighbouring pieces are joined to make the event list the same
                                // for each step.
                                if (!events.empty() && events.back().rfind("data ", 0) == 0)
                                  events.back() += d;
                                else
                                  events.push_back("data " + std::string(d));
                                return Error();
                              },
                              [&] {
                                events.push_back("end");
                                return Error();
                              }});
    for (size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(p.Feed(body.substr(i, step)).ok());
    ASSERT_TRUE(p.Finish().ok());
    // The plain field has no file name, hence the space at the end of "begin f ". The line break
    // before "--XyZnot" belongs to the content, while the one before a real boundary does not.
    EXPECT_EQ(events,
              (std::vector<std::string>{"begin f ", "data value", "end", "begin file a\"b.txt",
                                        "data line1\r\n--XyZnot", "end"}))
        << "step " << step;
  }
  // The closing boundary never comes: Feed accepts the piece, and only Finish can tell that the
  // body was cut short.
  MultipartParser cut("b", {});
  EXPECT_TRUE(cut.Feed("--b\r\nContent-Disposition: form-data; name=x\r\n\r\npartial").ok());
  EXPECT_FALSE(cut.Finish().ok());
  MultipartParser huge("b", {});
  // A header of 20000 bytes without a line end is refused instead of being buffered further.
  EXPECT_FALSE(huge.Feed("--b\r\n" + std::string(20000, 'h')).ok());
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q q\"").value(), "q q");
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").ok());
  // Both kinds of slash separate elements, whichever comes last.
  EXPECT_EQ(UploadFileName("a\\b/c.txt"), "c.txt");
  EXPECT_EQ(UploadFileName("x/.."), "");
}

}  // namespace
}  // namespace torvane::app::bridge::servers_test

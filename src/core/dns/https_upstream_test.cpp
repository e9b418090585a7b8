/*
 * Checks the DNS-over-HTTPS client against live servers on loopback rather than mocks. For
 * HTTP/1.1, a Python script answers GET requests by relaying the decoded query to dnsmasq over
 * UDP, and it logs what it was sent, so a test can inspect the request as well as the reply. For
 * HTTP/2, unbound answers directly from local data. The fixtures write certificates and
 * configuration into a peer's directory, start the peers in dependency order and then build
 * clients for a given path. Where the needed programs are missing, the tests are skipped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/component/dialer/dialer.h"
#include "core/dns/client.h"
#include "core/dns/dnsmasq_test.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::dns::https_upstream_test {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;
torvane::testing::CommandResult Sh(const std::string& c) { return torvane::testing::Run(c); }

// A test CA and a certificate for 127.0.0.1 in dir (ca.pem, cert.pem, key.pem).
bool MakeCerts(const std::string& d) {
  // The steps are chained with &&, so status 0 means that each one succeeded. The address goes
  // into subjectAltName because TLS clients match an IP there rather than in the subject.
  return Sh("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
            " -subj /CN=test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout"
            " key.pem -out req.csr -subj /CN=127.0.0.1 2>/dev/null && printf"
            " 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in req.csr -CA"
            " ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 -extfile ext.cnf"
            " 2>/dev/null")
             .status == 0;
}

// A small DNS-over-HTTPS server: GET /dns-query?dns=... is forwarded to dnsmasq over UDP; it
// records each request's line and headers; /missing answers 404, /junk a body that is no DNS.
constexpr const char* kServer = R"(
import base64, socket, ssl, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port, upstream, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.requestline + '\n' + str(self.headers) + '----\n')
        if self.path.startswith('/missing'):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        if self.path.startswith('/junk'):
            body = b'<html>\x00 not dns "quoted" ' + b'x' * 200
        else:
            q = self.path.split('dns=', 1)[1]
            wire = base64.urlsafe_b64decode(q + '=' * (-len(q) % 4))
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
            s.sendto(wire, ('127.0.0.1', upstream)); body = s.recv(65535)
        self.send_response(200)
        self.send_header('Content-Type', 'application/dns-message')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers(); self.wfile.write(body)
s = ThreadingHTTPServer(('127.0.0.1', port), H)
if len(sys.argv) > 4:  # TLS offering HTTP/1.1 only
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[4], sys.argv[5])
    c.set_alpn_protocols(['http/1.1'])
    s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";

// Fixture with the chain client, Python server, dnsmasq. Tls() is the hook by which a derived
// fixture runs the same chain over TLS.
class DoHTest : public ::testing::Test {
 protected:
  virtual bool Tls() const { return false; }
  void SetUp() override {
    if (!HaveProgram("dnsmasq") || !HaveProgram("python3") || !HaveProgram("openssl"))
      TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, python3 or openssl missing";
    const std::string d = server.Dir().Path();
    // The certificates must exist before the server starts, since the script loads them on
    // startup.
    if (Tls()) ASSERT_TRUE(MakeCerts(d));
    // dnsmasq comes up first because its port is an argument of the script.
    ASSERT_TRUE(dnsmasq.Start(testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
    const std::string script = server.Dir().Path() + "/doh.py";
    std::ofstream(script) << kServer;
    log = server.Dir().Path() + "/requests.log";
    const std::string upstream = std::to_string(dnsmasq.Port());
    const bool tls = Tls();
    // The command line is built in a callback because the port is handed in at start. log is a
    // member reached through this, so it has to be set before this call.
    ASSERT_TRUE(server.Start([=, this](uint16_t port) {
      std::vector<std::string> argv{"python3", script, std::to_string(port), upstream, log};
      // The script switches to TLS when len(sys.argv) exceeds 4: script, port, upstream and log
      // make 4, and the two certificate files bring it to 6.
      if (tls) argv.insert(argv.end(), {d + "/cert.pem", d + "/key.pem"});
      return argv;
    })) << server.Output();
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.Port());
  }
  // Builds a new client with its own dialer on each call, so tests share no connections.
  // Verification is off because the certificate is signed by a CA made for this run.
  ClientPtr Client(const std::string& path) {
    return NewHTTPSClient(base + path, {{"skip-cert-verify", "true"}}, false,
                          std::make_shared<dialer::Dialer>());
  }
  // Members are destroyed in reverse order, so the server goes before the dnsmasq it forwards to.
  Peer dnsmasq{"dnsmasq"};
  Peer server{"doh"};
  std::string base, log;
};

TEST_F(DoHTest, GetWithUnpaddedBase64AndTheCallersId) {
  auto c = Client("/dns-query");
  EXPECT_EQ(c->Address(), base + "/dns-query");
  // Two different ids tell an id taken from the caller's query from one that is fixed or left over
  // from the previous round.
  for (uint16_t id : {77, 78}) {  // the second one over the kept-alive connection
    auto r = c->Exchange(Background(), Message::NewQuery("a.test", kTypeA, id));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Id(), id);
    EXPECT_EQ(r->AnswerAddresses().at(0).String(), "1.2.3.4");
  }
  // The script closes the log before it answers, so once Exchange has returned the request is
  // there to read.
  std::ifstream f(log);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET /dns-query?dns="), std::string::npos) << text;
  EXPECT_EQ(text.find("="), text.find("dns=") + 3) << "no padding";
  EXPECT_NE(text.find("Accept: application/dns-message"), std::string::npos) << text;
  EXPECT_EQ(text.find("User-Agent"), std::string::npos) << text;
}

TEST_F(DoHTest, BadStatusAndBodiesAreErrors) {
  auto r = Client("/missing")->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "expected status 200, got 404 from " + base + "/missing (resErr:<nil>)");
  // /junk answers with status 200 and the right content type, so it is the unpacking of the body
  // that has to fail.
  r = Client("/junk")->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  ASSERT_FALSE(r.ok());
  // The body is shown quoted and cut, so that a server cannot write log lines.
  EXPECT_TRUE(r.error().Text().starts_with("unpacking response from " + base +
                                           "/junk: body is \"<html>\\x00"))
      << r.error().Text();
  // The junk body alone is 225 bytes (25 of text and 200 times 'x'), so a message below 200 shows
  // that the body was cut.
  EXPECT_LT(r.error().Text().size(), 200u);
}

// A TLS server that does not offer h2: the client stays on HTTP/1.1 and reuses its connection.
class DoHOverTlsHttp1Test : public DoHTest {
  // SetUp asks this at run time, after construction, so the override takes effect: certificates
  // are made and passed to the script.
  bool Tls() const override { return true; }
};

TEST_F(DoHOverTlsHttp1Test, FallsBackToHttp1WhenTheServerDoesNotChooseH2) {
  auto c = Client("/dns-query");
  for (uint16_t id : {5, 6, 7}) {
    auto r = c->Exchange(Background(), Message::NewQuery("a.test", kTypeA, id));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Id(), id);
    EXPECT_EQ(r->AnswerAddresses().at(0).String(), "1.2.3.4");
  }
  // The logged request line ends with the protocol version, which is how the test sees what was
  // spoken after the TLS handshake.
  const std::string text = server.Dir().Read("requests.log");
  EXPECT_NE(text.find("GET /dns-query?dns="), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP/1.1"), std::string::npos) << text;
}

// unbound answering DNS over HTTPS on /dns-query, which it serves over HTTP/2 only.
class DoH2Test : public ::testing::Test {
 protected:
  // Number of names n0 to n8 served by unbound, and also the number of parallel queries; the two
  // have to match for each thread to find its record.
  static constexpr int kNames = 9;
  void SetUp() override {
    if (!HaveProgram("unbound") || !HaveProgram("openssl"))
      TORVANE_SKIP_WITHOUT_PEER() << "unbound or openssl missing";
    const std::string d = peer.Dir().Path();
    ASSERT_TRUE(MakeCerts(d));
    // The configuration needs the port, so it is written inside the callback, just before the
    // command that reads it. Giving https-port the same number as the interface makes unbound
    // speak HTTPS there. The static zone answers from local-data without asking other servers, and
    // the idle timeout is in milliseconds.
    ASSERT_TRUE(peer.Start([d](uint16_t port) {
      std::string conf =
          "server:\n  interface: 127.0.0.1@" + std::to_string(port) +
          "\n  https-port: " + std::to_string(port) + "\n  http-endpoint: \"/dns-query\"\n" +
          "  tls-service-key: " + d + "/key.pem\n  tls-service-pem: " + d +
          "/cert.pem\n  do-daemonize: no\n  use-syslog: no\n  username: \"\"\n  chroot: \"\"\n"
          "  directory: " +
          d +
          "\n  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
          "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
          "  tcp-idle-timeout: 300\n  local-zone: \"h2.test.\" static\n";
      // The index is in both the name and the last octet: n4.h2.test has 7.7.8.4. An answer given
      // to the wrong query is therefore visible.
      for (int i = 0; i < kNames; ++i)
        conf += "  local-data: \"n" + std::to_string(i) + ".h2.test. 60 IN A 7.7.8." +
                std::to_string(i) + "\"\n";
      std::ofstream(d + "/unbound.conf") << conf;
      // -d keeps unbound in the foreground, so the started process is the server itself.
      return std::vector<std::string>{"unbound", "-d", "-c", d + "/unbound.conf"};
    })) << peer.Output();
    // Kept without a scheme because the ss filter uses the same text as the URLs.
    addr = "127.0.0.1:" + std::to_string(peer.Port());
  }
  ClientPtr Client(const std::string& path) {
    return NewHTTPSClient("https://" + addr + path, {{"skip-cert-verify", "true"}}, false,
                          std::make_shared<dialer::Dialer>());
  }
  Peer peer{"unbound"};
  std::string addr;
};

TEST_F(DoH2Test, ParallelQueriesShareOneConnection) {
  auto c = Client("/dns-query");
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  // The index is captured by value, since the loop variable changes while the threads run.
  for (int i = 0; i < kNames; ++i)
    askers.emplace_back([&, i] {
      // Ids 100 to 108 differ per thread, so a reply matched to the wrong stream fails on the id
      // as well as on the address.
      const uint16_t id = static_cast<uint16_t>(100 + i);
      auto r = c->Exchange(Background(),
                           Message::NewQuery("n" + std::to_string(i) + ".h2.test", kTypeA, id));
      if (r.ok() && r->Id() == id && r->AnswerAddresses().size() == 1 &&
          r->AnswerAddresses()[0].String() == "7.7.8." + std::to_string(i))
        ++good;
    });
  // Joining first makes the count final and ends all use of the captured locals.
  for (auto& t : askers) t.join();
  EXPECT_EQ(good, kNames);
  // -H drops the header line, so wc counts sockets. Filtering on the destination picks the
  // client's end, so that a loopback connection is not counted twice.
  const std::string count = "ss -Htn state established dst " + addr + " | wc -l";
  // At most the one connection (the server may already have dropped it as idle after 300 ms
  // when the machine is slow).
  EXPECT_LE(std::stoi(Sh(count).out), 1);

  // The server drops the idle connection after 300 ms: the next query dials again.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto later = c->Exchange(Background(), Message::NewQuery("n2.h2.test", kTypeA, 8));
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_EQ(later->AnswerAddresses().at(0).String(), "7.7.8.2");
  // After an explicit reset the same client object must still be able to answer.
  c->ResetConnection();
  auto again = c->Exchange(Background(), Message::NewQuery("n3.h2.test", kTypeA, 9));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->AnswerAddresses().at(0).String(), "7.7.8.3");
}

TEST_F(DoH2Test, AnotherPathIsAnError) {
  // unbound serves the one configured endpoint, /dns-query, and answers another path with 404,
  // which the client must report with the full URL.
  auto r = Client("/elsewhere")->Exchange(Background(), Message::NewQuery("n1.h2.test", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "expected status 200, got 404 from https://" + addr + "/elsewhere (resErr:<nil>)");
}

}  // namespace
}  // namespace torvane::dns::https_upstream_test

#include <gtest/gtest.h>

#include <fstream>

#include "core/component/dialer/dialer.h"
#include "core/dns/client.h"
#include "core/dns/dnsmasq_test.h"
#include "testing/peer.h"

namespace torvane::dns {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;

// A small DNS-over-HTTPS server: GET /dns-query?dns=... is forwarded to dnsmasq over UDP; it
// records each request's line and headers; /missing answers 404, /junk a body that is no DNS.
constexpr const char* kServer = R"(
import base64, socket, sys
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
s.serve_forever()
)";

class DoHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("dnsmasq") || !HaveProgram("python3"))
      GTEST_SKIP() << "dnsmasq or python3 missing";
    ASSERT_TRUE(dnsmasq.Start(testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
    const std::string script = server.Dir().Path() + "/doh.py";
    std::ofstream(script) << kServer;
    log = server.Dir().Path() + "/requests.log";
    const std::string upstream = std::to_string(dnsmasq.Port());
    ASSERT_TRUE(server.Start([=, this](uint16_t port) {
      return std::vector<std::string>{"python3", script, std::to_string(port), upstream, log};
    })) << server.Output();
    base = "http://127.0.0.1:" + std::to_string(server.Port());
  }
  ClientPtr Client(const std::string& path) {
    return NewHTTPSClient(base + path, {}, false, std::make_shared<dialer::Dialer>());
  }
  Peer dnsmasq{"dnsmasq"};
  Peer server{"doh"};
  std::string base, log;
};

TEST_F(DoHTest, GetWithUnpaddedBase64AndTheCallersId) {
  auto c = Client("/dns-query");
  EXPECT_EQ(c->Address(), base + "/dns-query");
  for (uint16_t id : {77, 78}) {  // the second one over the kept-alive connection
    auto r = c->Exchange(Background(), Message::NewQuery("a.test", kTypeA, id));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Id(), id);
    EXPECT_EQ(r->AnswerAddresses().at(0).String(), "1.2.3.4");
  }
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
  r = Client("/junk")->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  ASSERT_FALSE(r.ok());
  // The body is shown quoted and cut, so that a server cannot write log lines.
  EXPECT_TRUE(r.error().Text().starts_with("unpacking response from " + base +
                                           "/junk: body is \"<html>\\x00"))
      << r.error().Text();
  EXPECT_LT(r.error().Text().size(), 200u);
}

}  // namespace
}  // namespace torvane::dns

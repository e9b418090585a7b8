// The core's DNS server end to end: dnsmasq as the upstream, dig as the client, curl through the
// mixed port for the fake addresses handed out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/common/net/socket.h"
#include "core/constant/path.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/enhancer.h"
#include "core/dns/quic_peer_test.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/routes.h"
#include "core/hub/route/server.h"
#include "core/listener/dnsserver/server.h"
#include "core/log/lines_test.h"
#include "core/log/log.h"
#include "testing/command.h"
#include "testing/danted.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::hub::executor::dns_server_test {
namespace {

// A parse failure is recorded as a non-fatal test failure and an empty config is returned, so the
// test runs on and its later expectations fail too instead of dereferencing a missing value.
config::Config MustParse(const std::string& text) {
  auto cfg = config::Parse(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  return cfg.ok() ? std::move(*cfg) : config::Config{};
}

// One HTTP server on loopback answering every request "200 hello" until it is dropped.
class Web {
 public:
  // Port 0 lets the kernel choose a free port, which Port() then reads back from the listener.
  Web() : ln_(net::Listen("tcp", "127.0.0.1:0").value()) {
    // Connections are served one after another on this thread, and the loop ends when Accept
    // fails, which the destructor brings about by closing the listener.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        // The request is read once and its bytes are ignored, since the same answer goes to any
        // path or method. Content-Length 5 is the length of "hello" and has to change with the
        // body.
        uint8_t buf[2048];
        (void)(*c)->Read(buf);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)(*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        (*c)->Close();
      }
    });
  }
  ~Web() {
    // The close must come before the join: the thread sits in Accept, and joining first would wait
    // forever.
    ln_->Close();
    thread_.join();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }

 private:
  net::ListenerPtr ln_;
  std::thread thread_;
};

// Gives each test its own dnsmasq and its own pair of ports, while the config it applies is global
// to the process. A test therefore builds its YAML from Config(), applies it, asks through Dig or
// Curl, and leaves the cleanup to TearDown.
class DnsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's home
    // directory. Within one process the tests of this suite share it, so what the core stores
    // there can outlast a single test.
    const std::string home =
        ::testing::TempDir() + "/dns-server-home-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    constant::Path().SetHomeDir(home);
  }
  void SetUp() override {
    // After a skip or a fatal failure here googletest leaves out the test body but still calls
    // TearDown, so TearDown must not count on dnsmasq or the ports being set up.
    if (!testing::HaveProgram("dnsmasq") || !testing::HaveProgram("dig") ||
        !testing::HaveProgram("curl"))
      TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, dig or curl missing";
    ASSERT_TRUE(dnsmasq_.Start(dns::testing::Dnsmasq(
        dnsmasq_, {"--address=/example.test/127.0.0.1", "--mx-host=a.example.test,mail.test,10",
                   "--address=/r.test/10.9.8.7"})))
        << dnsmasq_.Output();
    // The ports are picked before any config is written because the YAML must name them, and they
    // stay the same over all reloads within a test.
    port_ = testing::ReservePort();
    mixed_ = testing::ReservePort();
  }
  void TearDown() override {
    // A config with neither a dns section nor a mixed port replaces the test's own before
    // Shutdown, so that the next test does not start from these settings.
    ApplyConfig(MustParse("log-level: info\n"), true);
    Shutdown();
  }

  // The extra text goes in before the dns block, so it must be whole top-level YAML ending in a
  // newline. The result ends inside the dns block, so a caller can append further dns keys
  // indented by two blanks. Tests also edit the text by searching for exact pieces of it: if the
  // wording here changes, find returns npos and replace throws std::out_of_range.
  std::string Config(const std::string& extra = "") const {
    const std::string ns = "127.0.0.1:" + std::to_string(dnsmasq_.Port());
    return "log-level: debug\nmixed-port: " + std::to_string(mixed_) +
           "\nmode: rule\nrules: ['MATCH,DIRECT']\n" + extra +
           "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port_) +
           "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://" +
           ns + "]\n  default-nameserver: [" + ns + "]\n";
  }
  // dig's answer section, one record a line with single blanks.
  std::string Dig(const std::string& args) const {
    // One try of two seconds keeps a query to a stopped server short. The caller's arguments come
    // last, so an option such as +tries=3 overrides the one given here.
    auto out = testing::Run("dig +time=2 +tries=1 +noall +answer @127.0.0.1 -p " +
                            std::to_string(port_) + " " + args);
    std::string norm;
    bool blank = false;
    for (char c : out.out) {
      if (c == '\t' || c == ' ') {
        blank = true;
        continue;
      }
      if (blank && !norm.empty() && norm.back() != '\n' && c != '\n') norm += ' ';
      blank = false;
      norm += c;
    }
    return norm;
  }
  // Dig's untouched output with its header, for checks on flags, status and answer counts that the
  // answer section alone cannot show.
  std::string DigFull(const std::string& args) const {
    return testing::Run("dig +time=2 +tries=1 @127.0.0.1 -p " + std::to_string(port_) + " " + args)
        .out;
  }
  // With the socks5 scheme curl sends the address itself to the proxy, so the core has to find the
  // name behind it. The body is thrown away and only the status code is left in the output, which
  // is "000" when no HTTP answer came.
  testing::CommandResult Curl(const std::string& url) const {
    return testing::Run(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 5 -x socks5://127.0.0.1:" +
        std::to_string(mixed_) + " " + url);
  }

  testing::Peer dnsmasq_{"dnsmasq"};
  uint16_t port_ = 0;
  uint16_t mixed_ = 0;
};

TEST_F(DnsServerTest, FakeIPAnswersMapBackToTheirNames) {
  log::testing::LogLines logs;
  ApplyConfig(MustParse(Config()), true);
  const std::string at = "127.0.0.1:" + std::to_string(port_);
  // Dig tries only once, so both listeners are awaited before the first query, one for UDP and one
  // for the +tcp queries below.
  EXPECT_TRUE(logs.WaitFor("DNS server(UDP) listening at: " + at));
  EXPECT_TRUE(logs.WaitFor("DNS server(TCP) listening at: " + at));

  const std::string full = DigFull("a.example.test A");
  // The semicolon is part of the match, so the header must carry exactly these four flags.
  EXPECT_NE(full.find("flags: qr aa rd ra;"), std::string::npos) << full;
  EXPECT_EQ(Dig("a.example.test A"), "a.example.test. 1 IN A 198.18.0.4\n");
  EXPECT_EQ(Dig("b.example.test A"), "b.example.test. 1 IN A 198.18.0.5\n");
  // The pool ignores case, so the upper-case spelling gets the same .4 rather than .6, while the
  // answer repeats the name as it was asked.
  EXPECT_EQ(Dig("+tcp A.EXAMPLE.test A"), "A.EXAMPLE.test. 1 IN A 198.18.0.4\n");
  // Several queries on one TCP connection.
  EXPECT_EQ(Dig("+tcp +keepopen a.example.test A b.example.test A"),
            "a.example.test. 1 IN A 198.18.0.4\nb.example.test. 1 IN A 198.18.0.5\n");
  // These types get an empty NOERROR answer, not NXDOMAIN, so a client still goes on to use the A
  // record with its fake address.
  for (const char* type : {"AAAA", "HTTPS"}) {
    const std::string out = DigFull(std::string("a.example.test ") + type);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
  }
  // The count must be read before the MX query: zero shows that the A, AAAA and HTTPS questions
  // were answered without the upstream, and one afterwards shows that MX was passed on.
  EXPECT_EQ(dns::testing::QueriesFor(dnsmasq_, "a.example.test"), 0);
  EXPECT_EQ(Dig("a.example.test MX"), "a.example.test. 60 IN MX 10 mail.test.\n");
  EXPECT_EQ(dns::testing::QueriesFor(dnsmasq_, "a.example.test"), 1);

  // A connection to a fake address nobody was given is refused; one to a given address reaches
  // the name behind it.
  EXPECT_NE(Curl("http://198.18.0.200/").out, "200");
  // The status check above would also hold for a plain timeout, so the log lines pin down the
  // reason for the refusal.
  EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.0.200 missing"));
  EXPECT_TRUE(logs.WaitFor("198.18.0.200:80, give up"));
  Web web;
  EXPECT_EQ(Curl("http://198.18.0.4:" + std::to_string(web.Port()) + "/").out, "200");
  EXPECT_TRUE(logs.WaitFor("a.example.test:" + std::to_string(web.Port())));

  // A reload keeps what was handed out and goes on after it.
  ApplyConfig(MustParse(Config()), true);
  // An unchanged .4 and then .6 for a new name show that the pool came through the reload with its
  // position, as .5 already belongs to b.example.test.
  EXPECT_EQ(Dig("a.example.test A"), "a.example.test. 1 IN A 198.18.0.4\n");
  EXPECT_EQ(Dig("c.example.test A"), "c.example.test. 1 IN A 198.18.0.6\n");
  // The flush forgets every mapping, so the next new name starts again at .4.
  ASSERT_TRUE(dns::CurrentEnhancer()->FlushFakeIP().ok());
  EXPECT_EQ(Dig("d.example.test A"), "d.example.test. 1 IN A 198.18.0.4\n");

  // DNS off stops the server.
  ApplyConfig(MustParse("dns: {enable: false}\n"), true);
  // An empty address means that no UDP listener is bound. The query after it accepts any output
  // without a fake address, including none at all.
  EXPECT_EQ(listener::dnsserver::Bound().udp, "");
  EXPECT_EQ(Dig("a.example.test A").find("198.18"), std::string::npos);
}

TEST_F(DnsServerTest, StoredFakeIPsSurviveAReloadAndAShutdown) {
  const std::string cfg = Config("profile: {store-fake-ip: true}\n");
  ApplyConfig(MustParse(cfg), true);
  ASSERT_TRUE(dns::CurrentEnhancer()->FlushFakeIP().ok());  // a clean file for this test
  EXPECT_EQ(Dig("a.example.test A"), "a.example.test. 1 IN A 198.18.0.4\n");
  ApplyConfig(MustParse(cfg), true);
  // b is asked before a on purpose: had the reload lost the mappings, b would now get .4.
  EXPECT_EQ(Dig("b.example.test A"), "b.example.test. 1 IN A 198.18.0.5\n");
  EXPECT_EQ(Dig("a.example.test A"), "a.example.test. 1 IN A 198.18.0.4\n");

  // Shutdown followed by a config without DNS takes the running resolver away, so the .4 for a
  // below has to come from the store. The .6 for c shows that b's .5 is still counted as taken.
  Shutdown();
  ApplyConfig(MustParse("log-level: info\n"), true);
  ApplyConfig(MustParse(cfg), true);
  EXPECT_EQ(Dig("a.example.test A"), "a.example.test. 1 IN A 198.18.0.4\n");
  EXPECT_EQ(Dig("c.example.test A"), "c.example.test. 1 IN A 198.18.0.6\n");
  // Leaves the store without this test's names, and z getting .4 proves that the flush reached a
  // pool loaded from the store.
  ASSERT_TRUE(dns::CurrentEnhancer()->FlushFakeIP().ok());
  EXPECT_EQ(Dig("z.example.test A"), "z.example.test. 1 IN A 198.18.0.4\n");
}

// redir-host: the addresses of an answer are remembered for its name (private ones too, loopback
// not), so that a connection by address matches a rule of the name.
TEST_F(DnsServerTest, RedirHostMapsAnsweredAddressesBack) {
  log::testing::LogLines logs;
  std::string cfg = Config();
  // The 8 is the length of "fake-ip\n". The newline in the search makes it hit the enhanced-mode
  // value and not the fake-ip-range key.
  cfg.replace(cfg.find("fake-ip\n"), 8, "redir-host\n");
  // The DOMAIN rule has to stand before MATCH, because the first matching rule decides.
  cfg.replace(cfg.find("rules: ['MATCH,DIRECT']"), 23,
              "rules: ['DOMAIN,r.test,REJECT', 'MATCH,DIRECT']");
  ApplyConfig(MustParse(cfg), true);
  EXPECT_EQ(Dig("r.test A"), "r.test. 60 IN A 10.9.8.7\n");
  EXPECT_EQ(Dig("w.example.test A"), "w.example.test. 60 IN A 127.0.0.1\n");
  auto e = dns::CurrentEnhancer();
  // The query for r.test above filled this mapping, so the order of query and lookup matters.
  EXPECT_EQ(e->FindHostByIP(net::IP::Parse("10.9.8.7").value()), "r.test");
  EXPECT_FALSE(e->FindHostByIP(net::IP::Parse("127.0.0.1").value()));
  // The address lies in the configured fake range, yet it does not count as fake in this mode.
  EXPECT_FALSE(e->IsFakeIP(net::IP::Parse("198.18.0.9").value()));
  EXPECT_NE(Curl("http://10.9.8.7:9/").out, "200");
  EXPECT_TRUE(logs.WaitFor("using REJECT"));
}

// dig through the core's DNS server to upstreams over QUIC: DNS over QUIC, and DNS over HTTP/3
// both alone (h3=true) and by prefer-h3, each a quic-go server forwarding to dnsmasq.
TEST_F(DnsServerTest, DigThroughQuicUpstreams) {
  if (dns::testing::QuicDnsPeer().empty())
    TORVANE_SKIP_WITHOUT_PEER()
        << "go or quic-go missing (golang-go, golang-github-lucas-clemente-quic-go-dev)";
  // Declared before the peers, and so destroyed after them, which keeps the certificate files in
  // place while the servers run.
  testing::TempDir certs("quic-dns-certs");
  ASSERT_EQ(testing::Run("cd " + certs.Path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 2>&1")
                .status,
            0);
  const std::string upstream = "127.0.0.1:" + std::to_string(dnsmasq_.Port());
  // Starts the QUIC server in the given mode on the port that Peer chooses, with dnsmasq as its
  // upstream. It must be a UDP port, as QUIC runs over UDP. The server writes to peer.log in its
  // own directory, which is where the cases below look for their queries.
  auto start = [&](testing::Peer& p, const std::string& mode) {
    return p.Start(
        [&, mode](uint16_t port) {
          return std::vector<std::string>{dns::testing::QuicDnsPeer(),
                                          mode,
                                          "127.0.0.1:" + std::to_string(port),
                                          upstream,
                                          certs.Path() + "/cert.pem",
                                          certs.Path() + "/key.pem",
                                          std::string(64, 'b'),
                                          p.Dir().Path() + "/peer.log"};
        },
        testing::Proto::UDP);
  };
  testing::Peer doq("doq"), doh3("doh3");
  ASSERT_TRUE(start(doq, "doq")) << doq.Output();
  ASSERT_TRUE(start(doh3, "doh3")) << doh3.Output();
  // Each case replaces the nameserver and may append a line to the dns block, which is why extra
  // carries its own indentation. The seen text is what the server logs for one query, and the id
  // of 0 in it is the one DNS over HTTPS recommends for cacheable requests.
  const struct {
    const char* name;
    std::string nameserver, extra;
    const char* seen;
  } cases[] = {
      {"DoQ", "quic://127.0.0.1:" + std::to_string(doq.Port()) + "#skip-cert-verify=true", "",
       "doq stream="},
      {"DoH3 alone",
       "'https://127.0.0.1:" + std::to_string(doh3.Port()) +
           "/dns-query#h3=true&skip-cert-verify=true'",
       "", "doh3 GET id=0"},
      {"DoH3 by prefer-h3",
       "'https://127.0.0.1:" + std::to_string(doh3.Port()) + "/dns-query#skip-cert-verify=true'",
       "  prefer-h3: true\n", "doh3 GET id=0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names use the same number, which is raised only after the second one. Fresh names for
    // each case keep a cached answer from standing in for a query that should reach the upstream.
    const std::string w = "w" + std::to_string(n) + ".example.test",
                      v = "v" + std::to_string(n++) + ".example.test";
    std::string cfg = Config();
    cfg.replace(cfg.find("fake-ip\n"), 8, "redir-host\n");
    const std::string plain = "nameserver: [udp://" + upstream + "]";
    cfg.replace(cfg.find(plain), plain.size(), "nameserver: [" + c.nameserver + "]");
    cfg += c.extra;
    testing::Peer& p = std::string(c.name) == "DoQ" ? doq : doh3;
    auto seen = [&] {
      const std::string log = p.Dir().Read("peer.log");
      size_t k = 0;
      for (size_t at = log.find(c.seen); at != std::string::npos; at = log.find(c.seen, at + 1))
        ++k;
      return k;
    };
    // The two DoH3 cases share one server and one log, so only the growth since this count says
    // anything about the current case.
    const size_t before = seen();
    ApplyConfig(MustParse(cfg), true);
    // Three tries give the QUIC connection time to come up during the first query.
    EXPECT_EQ(Dig("+tries=3 " + w + " A"), w + ". 60 IN A 127.0.0.1\n");
    EXPECT_EQ(Dig("+tries=3 " + v + " A"), v + ". 60 IN A 127.0.0.1\n");
    // Both queries reached this upstream over QUIC.
    EXPECT_GE(seen(), before + 2) << p.Dir().Read("peer.log");
  }
}

// DNS over QUIC through a SOCKS5 node: the nameserver names the proxy, and the QUIC connection
// runs over danted's UDP relay (UDP ASSOCIATE), which logs the datagrams it passed.
TEST_F(DnsServerTest, DigThroughDoQOverASocks5Node) {
  if (dns::testing::QuicDnsPeer().empty() || !testing::HaveProgram("danted"))
    TORVANE_SKIP_WITHOUT_PEER() << "go, quic-go or danted missing (golang-go, "
                                   "golang-github-lucas-clemente-quic-go-dev, dante-server)";
  testing::TempDir certs("quic-dns-certs");
  ASSERT_EQ(testing::Run("cd " + certs.Path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 2>&1")
                .status,
            0);
  const std::string upstream = "127.0.0.1:" + std::to_string(dnsmasq_.Port());
  // Only the DoQ server is needed here. Its log shows the queries and connections that arrived,
  // and danted's log shows the way they took.
  testing::Peer doq("doq");
  ASSERT_TRUE(doq.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{dns::testing::QuicDnsPeer(),
                                        "doq",
                                        "127.0.0.1:" + std::to_string(port),
                                        upstream,
                                        certs.Path() + "/cert.pem",
                                        certs.Path() + "/key.pem",
                                        std::string(64, 'c'),
                                        doq.Dir().Path() + "/peer.log"};
      },
      testing::Proto::UDP))
      << doq.Output();
  testing::Peer socks("danted");
  ASSERT_TRUE(socks.Start(testing::Danted(socks))) << socks.Output("danted.log");

  // The proxies list goes in as top-level YAML before the dns block, and udp is switched on
  // because the node has to carry QUIC datagrams.
  std::string cfg = Config(
      "proxies:\n  - {name: socks-node, type: socks5, server: 127.0.0.1, "
      "port: " +
      std::to_string(socks.Port()) + ", udp: true}\n");
  cfg.replace(cfg.find("fake-ip\n"), 8, "redir-host\n");
  const std::string plain = "nameserver: [udp://" + upstream + "]";
  // In the part after the # the bare word names the proxy to use, and the key=value pair after the
  // & is an option.
  cfg.replace(cfg.find(plain), plain.size(),
              "nameserver: ['quic://127.0.0.1:" + std::to_string(doq.Port()) +
                  "#socks-node&skip-cert-verify=true']");
  ApplyConfig(MustParse(cfg), true);
  EXPECT_EQ(Dig("+tries=3 s1.example.test A"), "s1.example.test. 60 IN A 127.0.0.1\n");
  EXPECT_EQ(Dig("+tries=3 s2.example.test A"), "s2.example.test. 60 IN A 127.0.0.1\n");
  const std::string log = doq.Dir().Read("peer.log");
  size_t queries = 0;
  for (size_t at = log.find("doq stream="); at != std::string::npos;
       at = log.find("doq stream=", at + 1))
    ++queries;
  EXPECT_GE(queries, 2u) << log;
  // Both went over one connection, and that connection came from danted's relay.
  EXPECT_EQ(log.find("conn "), log.rfind("conn ")) << log;
  // The DoQ server is on loopback and could be reached directly as well, so correct answers alone
  // would not show that the relay was used.
  EXPECT_NE(socks.Output("danted.log").find("udpassociate"), std::string::npos)
      << socks.Output("danted.log");
}

// Hosts aliases: an alias whose target has addresses answers with them under the name asked, a
// CNAME question gets the alias, and an alias whose target has no entry is resolved upstream
// with the CNAME in front.
TEST_F(DnsServerTest, HostsAliases) {
  const std::string hosts =
      "hosts: {'alias.test': target.test, 'target.test': 10.0.0.7, 'cname.test': "
      "www.example.test}\n";
  // Answers from the hosts table are the same in both modes with a TTL of 10, and only the record
  // of a target outside the table differs.
  for (const char* mode : {"normal", "fake-ip"}) {
    SCOPED_TRACE(mode);
    std::string cfg = Config(hosts);
    cfg.replace(cfg.find("fake-ip\n"), 8, std::string(mode) + "\n");
    ApplyConfig(MustParse(cfg), true);
    EXPECT_EQ(Dig("alias.test A"), "alias.test. 10 IN A 10.0.0.7\n");
    EXPECT_EQ(Dig("alias.test CNAME"), "alias.test. 10 IN CNAME target.test.\n");
    const std::string target = std::string(mode) == "normal"
                                   ? "www.example.test. 60 IN A 127.0.0.1\n"
                                   : "www.example.test. 1 IN A 198.18.0.4\n";
    EXPECT_EQ(Dig("cname.test A"), "cname.test. 10 IN CNAME www.example.test.\n" + target);
  }
}

// Encodes without padding by collecting bits and writing a character for every six. The byte 250
// is 11111010: the first six bits are 62, giving "-", and the remaining 10 is filled up to 100000,
// which is 32, giving "g". Old bits shifted out of acc do no harm, as only the lowest 12 at most
// are still needed.
std::string RawURLBase64(const std::vector<uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // Two or four bits are left when the length is not a multiple of three, and zeros are added on
  // the right to make up the last character.
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

TEST(DoHBase64, DecodesTheUrlAlphabetWithoutPadding) {
  // The lengths cover the empty input and each remainder modulo three. The first byte is always
  // 250, so any non-empty input begins with "-" and uses the URL alphabet.
  for (size_t n : {0, 1, 2, 3, 4, 5, 17, 300}) {
    std::vector<uint8_t> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i * 37 + 250);
    auto d = route::DecodeRawURLBase64(RawURLBase64(in));
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(*d, std::string(in.begin(), in.end()));
  }
  // Padding, a lone character, the standard alphabet, blanks.
  for (const char* bad : {"AAA=", "A", "AB+/", "AB C"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(route::DecodeRawURLBase64(bad).ok());
  }
  // "AB" is twelve bits, 000000 000001: eight make the zero byte and the last four, 0001, are
  // dropped without an error.
  EXPECT_EQ(route::DecodeRawURLBase64("AB").value(), std::string(1, '\0'));
}

// DNS over HTTPS at the configured path reaches a name only the core knows (its hosts table);
// wrong requests get their texts.
TEST_F(DnsServerTest, DnsOverHttpsAtTheConfiguredPath) {
  std::string cfg = Config("hosts: {'only.core.test': 127.0.0.1}\n");
  cfg.replace(cfg.find("fake-ip\n"), 8, "normal\n");
  ApplyConfig(MustParse(cfg), true);
  route::RouterOptions o;
  o.doh_server = "/dns-query";
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  route::ApiServer api(*l, route::NewRouter(o).AsHandler(), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(api.Address().AddrPort().Port());
  // POST (as DoH clients send) and GET carry the same query; the answer comes from the hosts
  // table, under the query's id.
  auto q = dns::Message::NewQuery("only.core.test", dns::kTypeA, 4242).Pack().value();
  const std::string dir = ::testing::TempDir();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before curl reads it.
  std::ofstream(dir + "/doh-q.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size()));
  for (const std::string& how : {"-H 'Content-Type: application/dns-message' --data-binary @" +
                                     dir + "/doh-q.bin '" + base + "/dns-query'",
                                 "'" + base + "/dns-query?dns=" + RawURLBase64(q) + "'"}) {
    SCOPED_TRACE(how);
    // The body goes to a file because it is binary, which leaves only the status and content type
    // in the output.
    auto r = testing::Run("curl -s --max-time 5 -o " + dir +
                          "/doh.bin -w '%{http_code} %{content_type}' " + how);
    EXPECT_EQ(r.out, "200 application/dns-message");
    std::ifstream f(dir + "/doh.bin", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto reply = dns::Message::Parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(reply.ok());
    // The id has to come back unchanged, since a client uses it to match the reply to its query.
    EXPECT_EQ(reply->Id(), 4242);
    ASSERT_EQ(reply->AnswerAddresses().size(), 1u);
    EXPECT_EQ(reply->AnswerAddresses()[0].String(), "127.0.0.1");
  }

  // The wanted text is the status code, a blank and the body. A content type with a parameter is
  // refused just like a wrong one, and "AAA=" fails at byte 3, where the padding sign stands.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"-X POST -H 'Content-Type: text/plain' --data-binary x", "500 invalid content-type"},
      {"-X POST -H 'Content-Type: application/dns-message; charset=x' --data-binary x",
       "500 invalid content-type"},
      {"-X PUT --data-binary x", "405 method not allowed"},
      {"'-G' --data-urlencode 'dns=AAA='", "500 illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = testing::Run(std::string("curl -s --max-time 5 -w ' %{http_code}' ") + c.args + " " +
                          base + "/dns-query");
    // Curl prints the body first and then a blank and the code. The body has blanks of its own, so
    // the split is at the last one: "method not allowed 405" turns into "405 method not allowed".
    const size_t sp = r.out.rfind(' ');
    EXPECT_EQ(r.out.substr(sp + 1) + " " + r.out.substr(0, sp), c.want) << c.args;
  }
}

// curl resolving over DNS over HTTPS on the HTTPS control API: a name only the core's hosts
// table knows reaches a local web server, and the DoH server's certificate is checked.
TEST_F(DnsServerTest, CurlResolvesThroughTheDoHRouteOfTheHttpsApi) {
  std::string cfg = Config("hosts: {'doh-only.core.test': 127.0.0.1}\n");
  cfg.replace(cfg.find("fake-ip\n"), 8, "normal\n");
  ApplyConfig(MustParse(cfg), true);
  const std::string dir = ::testing::TempDir() + "/doh-tls";
  std::filesystem::create_directories(dir);
  // The certificate names the IP address as a subject alternative name because curl reaches the
  // DoH server by address and checks it against that entry.
  ASSERT_EQ(testing::Run("cd " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout srv.key -out srv.pem -days 2 -subj /CN=doh "
                         "-addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                .status,
            0);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  route::Config c;
  const uint16_t port = testing::ReservePort();
  // Only the TLS address is set, so the DoH route is reached over HTTPS here. Certificate and key
  // are passed as PEM text and not as file names.
  c.TLSAddr = "127.0.0.1:" + std::to_string(port);
  c.Certificate = slurp(dir + "/srv.pem");
  c.PrivateKey = slurp(dir + "/srv.key");
  c.DohServer = "/dns-query";
  route::ReCreateServer(c);
  Web web;
  const std::string doh = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
  const std::string url = "http://doh-only.core.test:" + std::to_string(web.Port()) + "/";
  testing::CommandResult r;
  // Retried because the API server may not accept connections yet when ReCreateServer returns. The
  // result is kept outside the lambda so that a failure prints the last output.
  EXPECT_TRUE(testing::Eventually([&] {
    r = testing::Run("curl -s --max-time 5 --noproxy '*' --cacert " + dir + "/srv.pem --doh-url " +
                     doh + " " + url);
    return r.out == "hello";
  })) << r.out;
  // Without the certificate curl refuses the DoH server and so never finds the name.
  r = testing::Run("curl -s --max-time 5 --noproxy '*' --doh-url " + doh + " " + url);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out, "hello");
  // The API server is global to the process, so an empty config takes the place of this test's
  // address, certificate and DoH path before the next test.
  route::ReCreateServer(route::Config{});
}

}  // namespace
}  // namespace torvane::hub::executor::dns_server_test

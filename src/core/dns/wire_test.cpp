#include "core/dns/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/dns/dnsmasq_test.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::dns::wire_test {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;

std::vector<uint8_t> Packed(const Message& m) { return m.Pack().value(); }

// A query with the OPT record's TTL field (extended rcode, version, DO and Z) set by hand.
std::vector<uint8_t> WithOptFlags(std::vector<uint8_t> w, uint8_t ext, uint8_t version,
                                  uint8_t flags) {
  // The OPT record (without options) is the last 11 bytes: root, type, class, TTL, length.
  const size_t start = w.size() - 11;
  w[start + 5] = ext;
  w[start + 6] = version;
  w[start + 7] = flags;
  return w;
}

TEST(WireQuery, TakesThePlainQueryAndLeavesTheRest) {
  auto plain = [] { return Message::NewQuery("Www.Example-1_x.test", kTypeA, 0x1234); };
  auto edns = [&] {
    Message m = plain();
    m.SetOpt(1232);
    return m;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    bool taken;
  };
  std::vector<uint8_t> two_questions = Packed(plain());
  wire::Put16(two_questions.data() + 4, 2);
  std::vector<uint8_t> trailing = Packed(plain());
  trailing.push_back(0);
  std::vector<uint8_t> cut = Packed(plain());
  cut.pop_back();
  std::vector<uint8_t> pointer = Packed(plain());
  pointer[12] = 0xC0;  // the name starts with a compression pointer
  Message response = plain();
  response.SetResponse(true);
  Message notify = plain();
  notify.SetOpcode(4);
  Message answered = plain();
  (void)answered.AddRecord(Section::Answer, "x.test. 5 IN A 1.2.3.4");
  Message spaced = Message::NewQuery("a\\032b.test", kTypeA);
  Message small_opt = plain();
  small_opt.SetOpt(100);
  Message with_options = edns();
  with_options.SetOptions({EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}}});
  std::vector<uint8_t> bad_option = Packed(with_options);
  wire::Put16(bad_option.data() + bad_option.size() - 10, 9);  // option longer than the data
  // A name of 255 bytes on the wire, the most there may be, and one of 256 written by hand.
  auto named = [](size_t last_label) {
    std::vector<uint8_t> w = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t len : {size_t{63}, size_t{63}, size_t{63}, last_label}) {
      w.push_back(static_cast<uint8_t>(len));
      w.insert(w.end(), len, 'a');
    }
    w.insert(w.end(), {0, 0, 1, 0, 1});
    return w;
  };
  const std::vector<Case> cases = {
      {"a name of 255 bytes", named(61), true},
      {"a name of 256 bytes", named(62), false},
      {"plain", Packed(plain()), true},
      {"with EDNS", Packed(edns()), true},
      {"with EDNS options", Packed(with_options), true},
      {"DO bit", WithOptFlags(Packed(edns()), 0, 0, 0x80), true},
      {"EDNS version 1", WithOptFlags(Packed(edns()), 0, 1, 0), false},
      {"extended rcode", WithOptFlags(Packed(edns()), 1, 0, 0), false},
      {"option past its data", bad_option, false},
      {"EDNS size below 512", Packed(small_opt), false},
      {"two questions", two_questions, false},
      {"a byte after the question", trailing, false},
      {"cut short", cut, false},
      {"compressed name", pointer, false},
      {"response", Packed(response), false},
      {"opcode NOTIFY", Packed(notify), false},
      {"answer records", Packed(answered), false},
      {"a name with an escaped byte", Packed(spaced), false},
      {"the root", Packed(Message::NewQuery(".", kTypeNS)), false},
      {"header only", std::vector<uint8_t>(12, 0), false},
  };
  for (const auto& c : cases) {
    wire::Query q;
    EXPECT_EQ(wire::ParseQuery(c.wire, q), c.taken) << c.what;
  }
  wire::Query q;
  ASSERT_TRUE(wire::ParseQuery(Packed(with_options), q));
  EXPECT_EQ(q.id, 0x1234);
  EXPECT_TRUE(q.rd);
  EXPECT_FALSE(q.cd);
  EXPECT_EQ(q.Name(), "Www.Example-1_x.test.");
  EXPECT_EQ(q.Host(), "Www.Example-1_x.test");
  EXPECT_EQ(q.qtype, kTypeA);
  EXPECT_EQ(q.qclass, kClassINET);
  EXPECT_EQ(q.udp_size, 1232);
  EXPECT_EQ(q.UdpLimit(), 1232u);
  EXPECT_EQ(q.opt.size(), 11u + 12u);
}

// The variations of one query that stub resolvers send.
std::vector<std::pair<std::string, Message>> Variants(std::string_view name, uint16_t type) {
  std::vector<std::pair<std::string, Message>> out;
  auto add = [&](std::string what, const std::function<void(Message&)>& f) {
    Message m = Message::NewQuery(name, type, 0xBEEF);
    f(m);
    out.emplace_back(std::move(what), std::move(m));
  };
  add("plain", [](Message&) {});
  add("no RD", [](Message& m) { m.SetRecursionDesired(false); });
  add("CD and AD", [](Message& m) {
    m.SetCheckingDisabled(true);
    m.SetAuthenticatedData(true);
  });
  add("EDNS 1232", [](Message& m) { m.SetOpt(1232); });
  add("EDNS 4096 with a cookie", [](Message& m) {
    m.SetOpt(4096);
    m.SetOptions({EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}}});
  });
  add("EDNS with client subnet", [](Message& m) {
    m.SetOpt(1400);
    (void)m.SetClientSubnet(net::Prefix::Parse("192.0.2.0/24").value(), false);
  });
  return out;
}

// The bytes the read loop sends when ServeLocal answers.
std::optional<std::vector<uint8_t>> FullRoad(Service& svc, std::span<const uint8_t> query) {
  auto req = Message::Parse(query);
  if (!req.ok()) return std::nullopt;
  auto answer = svc.ServeLocal(*req);
  if (!answer) return std::nullopt;
  answer->Truncate(req->HasOpt() ? std::max<size_t>(req->UdpSize(), kMinUdpSize) : kMinUdpSize);
  return answer->Pack().value();
}

// The wire answer, when there is one, is byte for byte the full road's; a TTL may differ when a
// second passes between the two, so the pair is asked again then.
void ExpectSameAsFullRoad(Service& svc, const std::vector<uint8_t>& query, const std::string& what,
                          bool want_fast) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    wire::Query q;
    std::vector<uint8_t> out(4096);
    size_t n = 0;
    if (wire::ParseQuery(query, q)) n = svc.ServeWire(q, out);
    auto slow = FullRoad(svc, query);
    if (!want_fast) {
      EXPECT_EQ(n, 0u) << what;
      return;
    }
    ASSERT_GT(n, 0u) << what;
    ASSERT_TRUE(slow) << what;
    out.resize(n);
    if (out == *slow || attempt == 2) {
      EXPECT_EQ(out, *slow) << what << "\nfast: " << Message::Parse(out)->String()
                            << "\nfull: " << Message::Parse(*slow)->String();
      return;
    }
  }
}

fakeip::PoolPtr Pool(std::string_view range) {
  return fakeip::Pool::New(net::Prefix::Parse(range).value(), 100).value();
}

class Suffix final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d.ends_with(".lan"); }
};

TEST(WireAnswer, FakeAddressesAreTheFullRoadsBytes) {
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(std::make_shared<Suffix>());
  auto enhancer = std::make_shared<Enhancer>(
      true, constant::DNSMode::DNSFakeIP, Pool("198.18.0.1/16"), Pool("fc00::/64"), skip, 7, true);
  HostsFunc hosts = [](std::string_view host) -> std::optional<resolver::IPList> {
    if (host == "pinned.test") return resolver::IPList{net::IP::Parse("10.0.0.7").value()};
    return std::nullopt;
  };
  AliasFunc aliases = [](std::string_view host) -> std::optional<std::string> {
    if (host == "alias.test") return std::string("target.test");
    return std::nullopt;
  };
  auto svc = NewService({}, true, hosts, enhancer, aliases);
  for (uint16_t type : {kTypeA, kTypeAAAA})
    for (const auto& [what, m] : Variants("Fast.Example.test", type))
      ExpectSameAsFullRoad(*svc, Packed(m), what + " type " + std::to_string(type), true);
  // The same name keeps its address; a new one gets the next.
  EXPECT_EQ(enhancer->FindHostByIP(net::IP::Parse("198.18.0.4").value()), "fast.example.test");
  // SVCB and HTTPS questions get empty answers, also on the wire.
  for (uint16_t type : {kTypeSVCB, kTypeHTTPS})
    for (const auto& [what, m] : Variants("h.test", type))
      ExpectSameAsFullRoad(*svc, Packed(m), what + " type " + std::to_string(type), true);
  // Hosts entries, aliases and skipped names take the full road.
  for (const char* name : {"pinned.test", "alias.test", "nas.lan"})
    ExpectSameAsFullRoad(*svc, Packed(Message::NewQuery(name, kTypeA)), name, false);
  // With IPv6 off there is no IPv6 pool: AAAA is answered empty, in fake-ip and in normal mode.
  auto v4only = std::make_shared<Enhancer>(false, constant::DNSMode::DNSFakeIP,
                                           Pool("198.18.0.1/16"), Pool("fc00::/64"), skip, 7, true);
  for (const auto& service : {NewService({}, false, hosts, v4only), NewService({}, false, hosts)})
    for (const auto& [what, m] : Variants("six.test", kTypeAAAA))
      ExpectSameAsFullRoad(*service, Packed(m), what + " AAAA, IPv6 off", true);
  // A name too long for the client's 512 bytes with its echoed options is left to truncation.
  std::string longname;
  for (int i = 0; i < 3; ++i) longname += std::string(63, 'a' + i) + ".";
  Message big = Message::NewQuery(longname + "test", kTypeA);
  big.SetOpt(512);
  big.SetOptions({EdnsOption{65001, std::vector<uint8_t>(300, 1)}});
  ExpectSameAsFullRoad(*svc, Packed(big), "long name with a large option", false);
}

// A filter rule set that has not finished its first load.
class LoadingSuffix final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return loaded && d.ends_with(".lan"); }
  bool Loaded() const override { return loaded; }
  std::atomic<bool> loaded{false};
};

// While the filter's rule set loads, neither the read loop nor ServeLocal answers, and the full
// road gives no fake address it cannot know to be right; once loaded, both roads answer again.
TEST(WireAnswer, FilterStillLoadingLeavesTheFastRoads) {
  auto set = std::make_shared<LoadingSuffix>();
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(set);
  auto enhancer = std::make_shared<Enhancer>(
      true, constant::DNSMode::DNSFakeIP, Pool("198.18.0.1/16"), Pool("fc00::/64"), skip, 7, true);
  auto svc = NewService({}, true, nullptr, enhancer);
  for (const char* name : {"a.example.test", "nas.lan"}) {
    SCOPED_TRACE(name);
    const auto query = Packed(Message::NewQuery(name, kTypeA));
    wire::Query q;
    ASSERT_TRUE(wire::ParseQuery(query, q));
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(svc->ServeWire(q, out), 0u);
    EXPECT_FALSE(svc->ServeLocal(Message::NewQuery(name, kTypeA)));
    // The wait ends with the query's time; without a resolver the real road fails.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
    EXPECT_FALSE(svc->ServeMsg(ctx, Message::NewQuery(name, kTypeA)).ok());
    cancel();
  }
  EXPECT_FALSE(enhancer->FindHostByIP(net::IP::Parse("198.18.0.4").value()));
  set->loaded = true;
  ExpectSameAsFullRoad(*svc, Packed(Message::NewQuery("a.example.test", kTypeA)), "loaded", true);
  EXPECT_EQ(enhancer->FindHostByIP(net::IP::Parse("198.18.0.4").value()), "a.example.test");
  ExpectSameAsFullRoad(*svc, Packed(Message::NewQuery("nas.lan", kTypeA)), "skipped", false);
  EXPECT_FALSE(svc->ServeLocal(Message::NewQuery("nas.lan", kTypeA)));
}

TEST(WireAnswer, TtlFieldsOfAPackedMessage) {
  Message m = Message::NewQuery("t.test", kTypeA, 1);
  (void)m.AddRecord(Section::Answer, "t.test. 30 IN A 1.2.3.4");
  (void)m.AddRecord(Section::Answer, "t.test. 40 IN A 1.2.3.5");
  (void)m.AddRecord(Section::Authority, "test. 50 IN NS ns.test.");
  (void)m.AddRecord(Section::Additional, "ns.test. 60 IN A 1.2.3.6");
  m.SetOpt(1232);
  const auto w = Packed(m);
  std::vector<wire::TtlField> f(8);
  size_t n = 0;
  ASSERT_TRUE(wire::FindTtlFields(w, f, n));
  ASSERT_EQ(n, 4u);  // the OPT record has none
  const uint32_t want[] = {30, 40, 50, 60};
  const uint8_t sections[] = {0, 0, 1, 2};
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(wire::Get32(w.data() + f[i].offset), want[i]) << i;
    EXPECT_EQ(f[i].section, sections[i]) << i;
  }
  // Room for fewer fields than records, or a message cut anywhere: refused.
  EXPECT_FALSE(wire::FindTtlFields(w, std::span(f).first(3), n));
  for (size_t cut = 0; cut < w.size(); ++cut)
    EXPECT_FALSE(wire::FindTtlFields(std::span(w).first(cut), f, n)) << cut;
}

class WireCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("dnsmasq")) TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq is not installed";
    ASSERT_TRUE(peer.Start(testing::Dnsmasq(
        peer, {"--host-record=multi.test,10.1.1.1", "--host-record=multi.test,10.1.1.2",
               "--host-record=g.test,93.184.216.34", "--host-record=g.test,93.184.216.35",
               "--host-record=g.test,127.0.0.9"})))
        << peer.Output();
  }
  Peer peer{"dnsmasq-wire"};
};

TEST_F(WireCache, CachedAnswersAreTheFullRoadsBytes) {
  Config c;
  c.Main = {NameServer{"udp", "127.0.0.1:" + std::to_string(peer.Port())}};
  auto rs = NewResolver(c);
  auto svc = NewService(rs, true, nullptr);
  struct Ask {
    const char* name;
    uint16_t type;
  };
  const Ask asks[] = {{"a.test", kTypeA},
                      {"a.test", kTypeAAAA},
                      {"big.test", kTypeTXT},
                      {"A.Test", kTypeA},
                      {"multi.test", kTypeA}};
  for (const auto& a : asks) {
    Message q = Message::NewQuery(a.name, a.type);
    // Before the first exchange nothing is cached: no wire answer.
    ExpectSameAsFullRoad(*svc, Packed(q), std::string("uncached ") + a.name, false);
    ASSERT_TRUE(rs.Main->Exchange(Background(), q).ok()) << a.name;
  }
  for (const auto& a : asks)
    for (const auto& [what, m] : Variants(a.name, a.type)) {
      // big.test's TXT records do not fit in 512 bytes: those are truncated on the full road.
      const bool fits = std::string_view(a.name) != "big.test" || m.HasOpt();
      ExpectSameAsFullRoad(*svc, Packed(m), what + " " + a.name, fits);
    }
  // A flushed cache gives no wire answer either.
  rs.ClearCache();
  ExpectSameAsFullRoad(*svc, Packed(Message::NewQuery("a.test", kTypeA)), "flushed", false);
}

class Names final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d == "a.test" || d == "g.test"; }
};

// With a mapping (redir-host, and names the fake-IP filter skips), cached answers go on the wire
// too: the bytes are the full road's, and the mapping learns the same addresses with the same
// expiries from either road.
TEST_F(WireCache, CachedAnswersWithAMappingAreRememberedAlike) {
  Config c;
  c.Main = {NameServer{"udp", "127.0.0.1:" + std::to_string(peer.Port())}};
  auto rs = NewResolver(c);
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(std::make_shared<Names>());
  struct Ask {
    const char* name;
    uint16_t type;
  };
  const Ask asks[] = {{"a.test", kTypeA}, {"a.test", kTypeAAAA}, {"g.test", kTypeA}};
  struct Mapped {
    const char* address;
    const char* host;  // nullptr: never mapped (loopback)
  };
  const Mapped mapped[] = {{"1.2.3.4", "a.test"},
                           {"2001:db8::5", "a.test"},
                           {"93.184.216.34", "g.test"},
                           {"93.184.216.35", "g.test"},
                           {"127.0.0.9", nullptr}};
  for (const auto& a : asks)
    ASSERT_TRUE(rs.Main->Exchange(Background(), Message::NewQuery(a.name, a.type)).ok());
  for (int64_t mode : {constant::DNSMode::DNSMapping, constant::DNSMode::DNSFakeIP}) {
    const std::string label = mode == constant::DNSMode::DNSMapping ? "redir-host " : "fake-ip ";
    auto make = [&] {
      return std::make_shared<Enhancer>(true, constant::DNSMode(mode), Pool("198.18.0.1/16"),
                                        Pool("fc00::/64"), skip, 1, true);
    };
    auto svc = NewService(rs, true, nullptr, make());
    for (const auto& a : asks)
      for (const auto& [what, m] : Variants(a.name, a.type))
        ExpectSameAsFullRoad(*svc, Packed(m), label + what + " " + a.name, true);

    // Each road alone, on a mapping of its own.
    auto fast = make(), full = make();
    auto fast_svc = NewService(rs, true, nullptr, fast);
    auto full_svc = NewService(rs, true, nullptr, full);
    for (const auto& a : asks) {
      const auto query = Packed(Message::NewQuery(a.name, a.type));
      wire::Query q;
      std::vector<uint8_t> out(4096);
      ASSERT_TRUE(wire::ParseQuery(query, q));
      ASSERT_GT(fast_svc->ServeWire(q, out), 0u) << label << a.name;
      ASSERT_TRUE(FullRoad(*full_svc, query)) << label << a.name;
    }
    for (const auto& m : mapped) {
      const net::IP ip = net::IP::Parse(m.address).value();
      auto [fast_host, fast_expiry, fast_ok] = fast->MappingCache()->GetWithExpire(ip);
      auto [full_host, full_expiry, full_ok] = full->MappingCache()->GetWithExpire(ip);
      EXPECT_EQ(fast_ok, m.host != nullptr) << label << m.address;
      EXPECT_EQ(full_ok, m.host != nullptr) << label << m.address;
      EXPECT_EQ(fast_host, m.host ? m.host : "") << label << m.address;
      EXPECT_EQ(full_host, fast_host) << label << m.address;
      // Both expire when the cached answer does (a second may pass between the two).
      EXPECT_LE(std::chrono::abs(fast_expiry - full_expiry), std::chrono::seconds(1))
          << label << m.address;
    }
  }
}

}  // namespace
}  // namespace torvane::dns::wire_test

/*
 * Sends queries through a service built with an empty resolver list, so that what comes back is
 * made locally or is an error. Replies are then compared with the state of the Enhancer the
 * service shares: an address given in an answer must map back to its name, and a refused query
 * must leave no mapping. The address checks are also called directly, without a service. The last
 * two tests hand the state to a second Enhancer through PatchFrom, as a reload does. Each test
 * builds its own Enhancer and pools, so expected addresses count from the start of the range.
 */
#include "core/dns/enhancer.h"

#include <gtest/gtest.h>

#include "core/dns/service.h"

namespace torvane::dns::enhancer_test {
namespace {

net::IP IP(std::string_view s) { return net::IP::Parse(s).value(); }

// value() needs a range the pool accepts; one too small, such as a /30, yields an error instead of
// a pool.
fakeip::PoolPtr Pool(std::string_view range) {
  return fakeip::Pool::New(net::Prefix::Parse(range).value(), 100).value();
}

// The filter Fake puts in its Skipper: names under .lan are kept away from the pool, others get a
// fake address.
class Suffix final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d.ends_with(".lan"); }
};

// The leading false turns IPv6 off although an IPv6 pool is passed, which lets the tests check
// that this pool is dropped.
std::shared_ptr<Enhancer> Fake(int64_t ttl = 0) {
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(std::make_shared<Suffix>());
  return std::make_shared<Enhancer>(false, constant::DNSMode::DNSFakeIP, Pool("198.18.0.1/16"),
                                    Pool("fc00::/64"), skip, ttl, true);
}

// Id 77 is arbitrary but fixed, so that the tests can check that replies echo it.
Message Ask(std::string_view name, uint16_t type) {
  Message q = Message::NewQuery(name, type, 77);
  q.SetAuthenticatedData(true);  // the client asks for validated data
  return q;
}

TEST(Enhancer, FakeIPChain) {
  auto e = Fake();
  auto svc = NewService({}, false, nullptr, e);
  auto a = svc->ServeMsg(Background(), Ask("Www.Example.test.", kTypeA));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Id(), 77);
  EXPECT_EQ(a->Rcode(), kRcodeSuccess);
  EXPECT_TRUE(a->Authoritative());
  EXPECT_TRUE(a->RecursionAvailable());
  EXPECT_FALSE(a->AuthenticatedData());
  ASSERT_EQ(a->Count(Section::Answer), 1u);
  EXPECT_EQ(a->RecordTtl(Section::Answer, 0), 1u);  // TTL 0 configured: 1
  EXPECT_EQ(a->RecordName(Section::Answer, 0), "Www.Example.test.");
  EXPECT_EQ(a->AnswerAddresses().at(0), IP("198.18.0.4"));
  // The answer keeps the spelling of the query, while the mapping holds the name lower-cased and
  // without its final dot.
  EXPECT_EQ(e->FindHostByIP(IP("198.18.0.4")), "www.example.test");
  EXPECT_TRUE(e->IsExistFakeIP(IP("198.18.0.4")));

  // IPv6 off: no IPv6 pool, an empty success answer; SVCB and HTTPS empty too.
  for (uint16_t t : {kTypeAAAA, kTypeHTTPS, kTypeSVCB}) {
    auto r = svc->ServeMsg(Background(), Ask("www.example.test.", t));
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(r->Rcode(), kRcodeSuccess);
    EXPECT_EQ(r->Count(Section::Answer), 0u);
    EXPECT_FALSE(r->AuthenticatedData());
  }
  // Skipped names and other types go on to the resolver (none here: an error).
  EXPECT_FALSE(svc->ServeMsg(Background(), Ask("nas.lan.", kTypeA)).ok());
  EXPECT_FALSE(svc->ServeMsg(Background(), Ask("www.example.test.", kTypeMX)).ok());
  // A question-less request.
  EXPECT_EQ(svc->ServeMsg(Background(), Message()).error(), ErrNeedQuestion);
}

// STATUS and UPDATE messages (the latter's zone reads like a question) are refused as not
// implemented, on the full road and on the immediate one, never given a fake address.
TEST(Enhancer, OtherOpcodesAreNotImplemented) {
  auto e = Fake();
  auto svc = NewService({}, false, nullptr, e);
  for (int opcode : {kOpcodeStatus, kOpcodeUpdate, 1, 4}) {
    SCOPED_TRACE(opcode);
    Message q = Ask("www.example.test.", kTypeA);
    q.SetOpcode(opcode);
    auto full = svc->ServeMsg(Background(), q);
    ASSERT_TRUE(full.ok()) << full.error().Text();
    auto local = svc->ServeLocal(q);
    ASSERT_TRUE(local);
    for (const Message* m : {&*full, &*local}) {
      EXPECT_EQ(m->Rcode(), kRcodeNotImplemented);
      EXPECT_EQ(m->Opcode(), opcode);
      EXPECT_EQ(m->Id(), 77);
      EXPECT_TRUE(m->Response());
      EXPECT_EQ(m->Count(Section::Answer), 0u);
    }
  }
  EXPECT_FALSE(e->FindHostByIP(IP("198.18.0.4"))) << "no fake address was handed out";
}

TEST(Enhancer, AddressTests) {
  auto e = Fake();
  struct Case {
    const char* ip;
    bool fake;
    bool broadcast;
  } cases[] = {
      {"198.18.0.1", false, false},     // gateway
      {"198.18.255.255", false, true},  // broadcast
      {"198.18.7.7", true, false},     {"198.19.0.4", false, false}, {"10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(e->IsFakeIP(IP(c.ip)), c.fake);
    EXPECT_EQ(e->IsFakeBroadcastIP(IP(c.ip)), c.broadcast);
  }
  EXPECT_FALSE(e->Pool6()) << "IPv6 off keeps no IPv6 pool";

  // A pool is passed here too, so the refusals below come from the mode and not from a missing
  // pool.
  Enhancer normal(true, constant::DNSMode::DNSNormal, Pool("198.18.0.1/16"), nullptr, nullptr, 5,
                  true);
  EXPECT_FALSE(normal.MappingEnabled());
  EXPECT_FALSE(normal.IsFakeIP(IP("198.18.7.7")));
  normal.InsertHostByIP(IP("10.1.2.3"), "x.test");
  EXPECT_FALSE(normal.FindHostByIP(IP("10.1.2.3")));
}

TEST(Enhancer, HostsFillTheMappingAndReloadKeepsIt) {
  // Mapping mode works without pools: the names recorded are those of real addresses seen in
  // answers.
  auto e = std::make_shared<Enhancer>(false, constant::DNSMode::DNSMapping, nullptr, nullptr,
                                      nullptr, 1, true);
  HostsFunc hosts = [](std::string_view h) -> std::optional<resolver::IPList> {
    if (h == "nas.test") return resolver::IPList{IP("10.0.0.7"), IP("fd00::7")};
    return std::nullopt;
  };
  auto svc = NewService({}, true, hosts, e);
  auto a = svc->ServeMsg(Background(), Ask("nas.test.", kTypeA));
  ASSERT_TRUE(a.ok());
  // A hosts answer carries its own TTL of 10, not the 1 given to the Enhancer.
  EXPECT_EQ(a->RecordTtl(Section::Answer, 0), 10u);
  EXPECT_FALSE(a->AuthenticatedData());
  EXPECT_EQ(e->FindHostByIP(IP("10.0.0.7")), "nas.test");
  EXPECT_FALSE(e->FindHostByIP(IP("fd00::7"))) << "only the family asked is answered";

  auto next = std::make_shared<Enhancer>(false, constant::DNSMode::DNSMapping, nullptr, nullptr,
                                         nullptr, 1, true);
  next->PatchFrom(*e);
  EXPECT_EQ(next->FindHostByIP(IP("10.0.0.7")), "nas.test");
}

TEST(Enhancer, FlushJoinsAndPatchKeepsFakeAddresses) {
  auto e = Fake();
  auto svc = NewService({}, false, nullptr, e);
  (void)svc->ServeMsg(Background(), Ask("a.test.", kTypeA));
  auto next = Fake();
  next->PatchFrom(*e);
  EXPECT_EQ(next->FindHostByIP(IP("198.18.0.4")), "a.test");
  // The position came over with the mappings: a.test holds .4, so a new name gets .5 instead of
  // taking .4 back.
  EXPECT_EQ(next->Pool4()->Lookup("b.test"), IP("198.18.0.5"));
  EXPECT_TRUE(next->FlushFakeIP().ok());
  EXPECT_FALSE(next->FindHostByIP(IP("198.18.0.4")));
}

}  // namespace
}  // namespace torvane::dns::enhancer_test

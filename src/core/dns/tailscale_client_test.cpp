/*
 * Follows one upstream through the life of its name: parsed with nothing registered, registered,
 * registered again, then both removals, the older first. A counting fake client shows which
 * registration received each query.
 */
#include "core/dns/tailscale_client.h"

#include <gtest/gtest.h>

#include "core/dns/nameserver.h"
#include "core/dns/resolver.h"

namespace torvane::dns::tailscale_client_test {
namespace {

// Answers every query with the id it was given, and counts.
class Echo final : public Client {
 public:
  explicit Echo(std::string tag) : tag_(std::move(tag)) {}
  std::string Address() const override { return tag_; }
  Result<Message> Exchange(const ContextPtr&, const Message& q) override {
    ++calls;
    Message m = q.Copy();
    // The reply's id is the query's plus one, so 7 comes back as 8 and shows that the answer
    // passed through this client.
    m.SetId(static_cast<uint16_t>(q.Id() + 1));
    return m;
  }
  int calls = 0;

 private:
  std::string tag_;
};

TEST(TailscaleClientTest, ForwardsToTheNewestRegistration) {
  // Parsed before the proxy exists, as a configuration may be.
  auto servers = ParseNameServer({"ts://office"}, false, false);
  ASSERT_TRUE(servers.ok()) << servers.error().Text();
  auto clients = Transform(*servers, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  ClientPtr c = clients[0];
  EXPECT_EQ(c->Address(), "tailscale://office");
  const Message q = Message::NewQuery("node.ts.test.", 1, 7);

  auto none = c->Exchange(Background(), q);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "proxy \"office\" does not provide Tailscale DNS");

  auto first = std::make_shared<Echo>("first");
  auto unregisterFirst = RegisterTailscaleDnsClient("office", first);
  auto r = c->Exchange(Background(), q);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Id(), 8);
  EXPECT_EQ(first->calls, 1);

  // A reloaded proxy registers again; the old one's removal leaves the new registration.
  auto second = std::make_shared<Echo>("second");
  auto unregisterSecond = RegisterTailscaleDnsClient("office", second);
  unregisterFirst();
  ASSERT_TRUE(c->Exchange(Background(), q).ok());
  // Both counters stand at 1: the second query went to the newer client, and the older one has had
  // none since its first.
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(first->calls, 1);

  // This id still matches the stored entry, so the entry goes and the same upstream object fails
  // again as it did at the start.
  unregisterSecond();
  auto gone = c->Exchange(Background(), q);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "proxy \"office\" does not provide Tailscale DNS");
}

}  // namespace
}  // namespace torvane::dns::tailscale_client_test

#include "core/transport/vmess/vmess_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/common/net/readfull.h"
#include "core/transport/vmess/memory_conn_test.h"
#include "core/transport/vmess/vmess_client.h"

namespace torvane::transport::vmess::vmess_server_test {
namespace {

using testing::MemoryConn;

using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// What a client sends for one request (header and a first payload) at time `at`.
std::vector<uint8_t> ClientBytes(std::string_view id, std::string_view security, int alter_id,
                                 Clock::time_point at, uint8_t command = kCommandTCP) {
  ClientOptions o;
  o.now = [at] { return at; };
  auto client = Client::New(id, security, alter_id, o);
  EXPECT_TRUE(client.ok());
  auto raw = std::make_shared<MemoryConn>();
  auto c = command == kCommandTCP ? (*client)->DialConn(raw, {"example.com", 8443})
                                  : (*client)->DialPacketConn(raw, {"192.0.2.9", 53});
  EXPECT_TRUE(c.ok());
  const std::string text = "first payload";
  (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return raw->out;
}

ServicePtr NewService(Clock::time_point now) {
  auto s = std::make_shared<Service>([now] { return now; });
  EXPECT_FALSE(s->UpdateUsers({"alice", "bob"},
                              {"b831381d-6324-4d53-ad4f-8cda48b30811", "plain word"}, {0, 8}));
  return s;
}

TEST(VmessService, AcceptsEveryFormOnce) {
  struct Case {
    const char* id;
    const char* security;
    int alter_id;
    const char* user;
  };
  const Case cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0, "alice"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "chacha20-poly1305", 0, "alice"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "none", 0, "alice"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "zero", 0, "alice"},
      {"plain word", "aes-128-gcm", 0, "bob"},        // AEAD also for a user with alter IDs
      {"plain word", "aes-128-cfb", 8, "bob"},        // legacy header
      {"plain word", "chacha20-poly1305", 8, "bob"},  // legacy header, AEAD body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " " + std::to_string(c.alter_id));
    auto service = NewService(kT0);
    const auto bytes = ClientBytes(c.id, c.security, c.alter_id, kT0 + std::chrono::seconds(20));
    auto in = std::make_shared<MemoryConn>(bytes);
    auto got = service->Accept(in);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->command, kCommandTCP);
    EXPECT_EQ(got->destination.host, "example.com");
    EXPECT_EQ(got->destination.port, 8443);
    std::vector<uint8_t> buf(13);
    auto r = net::ReadFull(*got->conn, buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "first payload");
    // The same bytes again: refused.
    auto again = service->Accept(std::make_shared<MemoryConn>(bytes));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(Is(again.error(), ErrReplayed)) << again.error().Text();
  }
}

TEST(VmessService, RefusesStrangersClocksAndDamage) {
  const auto good = ClientBytes("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0, kT0);
  const auto legacy = ClientBytes("plain word", "aes-128-gcm", 8, kT0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Clock::time_point now;
  };
  std::vector<Case> cases = {
      {"unknown user", ClientBytes("someone else", "aes-128-gcm", 0, kT0), kT0},
      {"unknown legacy user", ClientBytes("someone else", "aes-128-gcm", 4, kT0), kT0},
      {"clock ahead", good, kT0 + std::chrono::seconds(200)},
      {"clock behind", good, kT0 - std::chrono::seconds(200)},
      {"legacy keys of another time", legacy, kT0 + std::chrono::seconds(400)},
      {"cut in the auth id", std::vector<uint8_t>(good.begin(), good.begin() + 10), kT0},
      {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 60), kT0},
      {"empty", {}, kT0},
  };
  for (size_t at : {20u, 40u, 50u}) {  // a flipped bit in the length, nonce and header
    auto b = good;
    b[at] ^= 0x10;
    cases.push_back({"flipped bit", b, kT0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = NewService(c.now);
    auto in = std::make_shared<MemoryConn>(c.bytes);
    auto got = service->Accept(in);
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(in->out.empty());  // not a byte in answer
  }
}

TEST(VmessService, UserTableChecks) {
  Service s;
  EXPECT_TRUE(s.UpdateUsers({"a"}, {"x", "y"}, {0}));
  EXPECT_TRUE(s.UpdateUsers({"a"}, {"x"}, {70000}));
  EXPECT_FALSE(s.UpdateUsers({}, {}, {}));
  EXPECT_FALSE(s.Start());  // nothing to renew
  auto legacy = std::make_shared<Service>();
  EXPECT_FALSE(legacy->UpdateUsers({"a"}, {"x"}, {2}));
  EXPECT_FALSE(legacy->Start());
  legacy->Close();
}

}  // namespace
}  // namespace torvane::transport::vmess::vmess_server_test

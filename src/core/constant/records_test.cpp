/*
 * Checks the text of proxy chains, the JSON of delay records and the adapter around a UDP packet.
 * The packet test changes a fake packet after the adapter is built, which tells a value captured
 * at construction from one read on each call.
 */
#include "core/constant/records.h"

#include <gtest/gtest.h>

#include "core/common/encoding/json.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

namespace torvane::constant::records_test {
namespace {

TEST(Chain, PrintsChosenGroupThenCarrier) {
  const struct {
    Chain chain;
    std::string string, last;
  } cases[] = {
      {{}, "", ""},
      {{"A"}, "A", "A"},
      {{"A", "B"}, "B[A]", "A"},
      {{"A", "B", "C"}, "C[A]", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.string);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

TEST(Records, DelayHistoryJson) {
  ProxyState state;
  state.Alive = true;
  state.History.push_back({std::chrono::system_clock::time_point{} +
                               std::chrono::seconds(1700000000) + std::chrono::milliseconds(250),
                           120});
  // The expected time comes from the same formatter as the code, so this checks field names,
  // nesting and order, not the time format itself.
  Json j = state.ToJson();
  ASSERT_TRUE(j["history"].is_array());
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["history"][0]["delay"], 120);
  EXPECT_EQ(j["history"][0]["time"], FormatRFC3339Nano(state.History[0].Time));
  EXPECT_EQ(std::string(j["history"][0].begin().key()), "time");
}

class FakePacket final : public UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return data; }
  void Drop() override { ++drops; }
  net::Addr LocalAddr() const override { return local; }
  // Reports the whole buffer as written with an empty error, and sends nothing.
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr&) override {
    return {b.size(), {}};
  }

  std::vector<uint8_t> data{1, 2, 3};
  net::Addr local;
  int drops = 0;
};

TEST(PacketAdapter, KeyIsTakenAtConstruction) {
  auto packet = std::make_shared<FakePacket>();
  packet->local = net::Addr::UDP(net::AddrPort::Parse("10.0.0.2:5353").value());
  auto metadata = std::make_shared<Metadata>();
  PacketAdapterPtr adapter = NewPacketAdapter(packet, metadata);
  packet->local = net::Addr::UDP(net::AddrPort::Parse("10.0.0.9:1").value());
  EXPECT_EQ(adapter->Key(), "10.0.0.2:5353");
  EXPECT_EQ(adapter->LocalAddr().String(), "10.0.0.9:1");
  EXPECT_EQ(adapter->Metadata(), metadata);
  EXPECT_EQ(adapter->Data().size(), 3u);
  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);
}

}  // namespace
}  // namespace torvane::constant::records_test

/*
 * Checks which controller each configured name installs and how large its first window is. A fake
 * connection takes the controller as a real one would and counts the installations, so the tests
 * can tell an ignored name from an installed controller. The second test covers names that must
 * leave the connection alone.
 */
#include "core/transport/quic/congestion/select.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion/bbr_sender.h"
#include "core/transport/quic/congestion/cubic.h"
#include "core/transport/quic/congestion/v2/bbr_sender.h"

namespace torvane::transport::quic::congestion::select_test {
namespace {

class FakeConnection : public ControllerHost {
 public:
  // Differs from the 1280 bytes that bbr_selvane_v1 counts in, so the expected windows show which
  // datagram size was used.
  uint16_t InitialPacketSize() const override { return 1350; }
  void SetCongestionControl(std::unique_ptr<CongestionControl> c) override {
    installed = std::move(c);
    installs++;
  }
  std::unique_ptr<CongestionControl> installed;
  int installs = 0;
};

TEST(SetCongestionController, NamesAndInitialWindows) {
  struct Case {
    std::string_view name;
    int64_t cwnd;
    ByteCount window;
  };
  for (const Case& c : {
           Case{"cubic", 10, 32 * 1350},  // the cwnd argument is not used
           Case{"new_reno", 0, 32 * 1350}, Case{"bbr", 0, 32 * 1350}, Case{"bbr", 10, 10 * 1350},
           Case{"bbr_selvane_v2", 16, 16 * 1350}, Case{"bbr_selvane_v1", 0, 40960},
           Case{"bbr_selvane_v1", 20, 20 * 1280},
           Case{"bbr", -5, 32 * 1350},  // not a window: the default
       }) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.cwnd);
    FakeConnection conn;
    SetCongestionController(conn, c.name, c.cwnd, "aggressive");
    // An assertion rather than an expectation, because the next line dereferences the installed
    // controller.
    ASSERT_EQ(conn.installs, 1);
    EXPECT_EQ(conn.installed->GetCongestionWindow(), c.window);
  }
  // One connection is reused for three names: each call replaces the controller before it, which
  // is why the count ends at 3.
  FakeConnection conn;
  SetCongestionController(conn, "new_reno", 0, "");
  // Window sizes alone cannot tell the senders apart, so the concrete type is checked.
  EXPECT_NE(dynamic_cast<CubicSender*>(conn.installed.get()), nullptr);
  SetCongestionController(conn, "bbr_selvane_v1", 0, "");
  EXPECT_NE(dynamic_cast<BBRSender*>(conn.installed.get()), nullptr);
  SetCongestionController(conn, "bbr", 0, "conservative");
  auto* v2 = dynamic_cast<v2::BBRSender*>(conn.installed.get());
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->GetProfile(), "conservative");
  EXPECT_EQ(v2->MaxCongestionWindow(), 20000 * 1350);
  EXPECT_EQ(conn.installs, 3);
}

// Near misses in letter case, a trailing space and a shortened name must all fail the exact
// comparison, both through the connection and when the controller is requested directly.
TEST(SetCongestionController, OtherNamesKeepTheDefault) {
  for (std::string_view name : {"BBR", "Cubic", "", "reno", "bbr ", "brutal"}) {
    FakeConnection conn;
    SetCongestionController(conn, name, 32, "");
    EXPECT_EQ(conn.installs, 0) << name;
    EXPECT_EQ(NewCongestionController(name, 1200, 0, ""), nullptr);
  }
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::select_test

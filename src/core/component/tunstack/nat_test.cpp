/*
 * Runs one SweepNat pass over hand-built TCP entries and UDP flows, then checks which ones
 * survive. Each case gets its own port, which links its row in the table to its entry in both TCP
 * maps. All ages count back from a single captured time, so the test's own running time cannot
 * shift a result.
 */
#include "core/component/tunstack/nat.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "core/common/net/addr.h"
#include "core/component/tunstack/stack.h"

namespace torvane::tunstack::nat_test {
namespace {

struct Entry {
  Flow flow;
  bool answered = false;
  uint8_t fins = 0;
  bool reset = false;
  TimePoint last;
};
// SweepNat brace-initialises this key from source then destination, so the member order matters.
struct Key {
  net::AddrPort src, dst;
  bool operator<(const Key& o) const { return std::tie(src, dst) < std::tie(o.src, o.dst); }
};
struct Udp {
  TimePoint last;
  bool closed = false;
  // A closed flow counts as idle whatever its age; otherwise the comparison is strict, so a
  // datagram exactly at the limit keeps the flow.
  bool IdleSince(TimePoint t) const { return closed || last < t; }
};

TEST(NatSweep, AgesEachKindOfTcpEntryAndIdleUdpFlows) {
  const TimePoint now = Now();
  using std::chrono::seconds;
  struct Case {
    const char* name;
    bool answered;
    uint8_t fins;
    bool reset;
    Duration age;
    bool kept;
  };
  // Ages fall on either side of each limit. The reset case at 11 s is under the 30 s half-open
  // limit, so it goes only because TcpKeep tests reset before answered.
  const Case cases[] = {
      {"open flow, quiet an hour", true, 0, false, std::chrono::hours(1), true},
      {"open flow, quiet three hours", true, 0, false, std::chrono::hours(3), false},
      {"half-open, 20 s", false, 0, false, seconds(20), true},
      {"half-open, 40 s", false, 0, false, seconds(40), false},
      {"one side finished, 20 s", true, 1, false, seconds(20), true},
      {"both finished, 5 s", true, 3, false, seconds(5), true},
      {"both finished, 11 s", true, 3, false, seconds(11), false},
      {"reset before any answer, 11 s", false, 0, true, seconds(11), false},
  };
  std::unordered_map<uint16_t, Entry> by_port;
  std::map<Key, uint16_t> by_flow;
  uint16_t port = 10000;
  for (const Case& c : cases) {
    Entry e;
    e.flow.Source = net::AddrPort(net::IP::V4(198, 18, 0, 1), port);
    e.flow.Destination = net::AddrPort(net::IP::V4(1, 1, 1, 1), 443);
    e.answered = c.answered;
    e.fins = c.fins;
    e.reset = c.reset;
    e.last = now - c.age;
    by_flow[Key{e.flow.Source, e.flow.Destination}] = port;
    by_port.emplace(port++, e);
  }
  // An ordered map makes the sweep return flow 2 before flow 3, which the indexed checks below
  // rely on.
  std::map<int, std::shared_ptr<Udp>> udp;
  udp[1] = std::make_shared<Udp>(Udp{now - seconds(10)});
  udp[2] = std::make_shared<Udp>(Udp{now - seconds(70)});
  udp[3] = std::make_shared<Udp>(Udp{now, true});

  auto idle = SweepNat(now, seconds(60), by_port, by_flow, udp);

  // Restarts the numbering so each case finds its own port again.
  port = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(by_port.count(port) == 1, c.kept);
    Key k{net::AddrPort(net::IP::V4(198, 18, 0, 1), port),
          net::AddrPort(net::IP::V4(1, 1, 1, 1), 443)};
    EXPECT_EQ(by_flow.count(k) == 1, c.kept);
    ++port;
  }
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[0], udp[2]);
  EXPECT_EQ(idle[1], udp[3]);
  EXPECT_EQ(udp.size(), 3u);  // the caller closes idle flows; the sweep only picks them
}

}  // namespace
}  // namespace torvane::tunstack::nat_test

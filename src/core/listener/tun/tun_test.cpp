/*
 * Exercises the tun listener at two levels. Range parsing, option building, settings comparison
 * and rule building are checked as plain functions on values. The device, finder and monitor tests
 * run in a network namespace and compare the listener's effect with what ip, ethtool and the
 * kernel's rule list report. Those tests share one flow: start from Settings, change a few fields,
 * start through ReCreateTun or Listener::New, inspect the kernel through Sh, then close and look
 * for leftovers. Links, routes and rules must be in place before the listener or monitor that is
 * expected to see them.
 */
#include "core/listener/tun/tun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/component/resolver/resolver.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace torvane::listener::tun::tun_test {
namespace {

net::Prefix P(const char* s) { return *net::Prefix::Parse(s); }

// Bounds are 32-bit and take a base prefix: 010 is octal 8, 0b11 is 3 and 0o7 is 7. 4294967295
// therefore still fits, while 4294967296 is one too many and is reported as out of range. A bare
// 0x has no digits and is a syntax error, not zero.
TEST(TunRanges, TextsAndTheirErrors) {
  struct Case {
    const char* text;
    // Left empty in the rows that fail, where it is not compared.
    Range want;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"1000:2000", {1000, 2000}, nullptr},
      {"0x10:0x20", {16, 32}, nullptr},
      {"010:0b11", {8, 3}, nullptr},  // a start above the end is kept as given
      {"4294967295:0o7", {UINT32_MAX, 7}, nullptr},
      {"1000", {}, "missing ':' in range: 1000"},
      {":1000", {}, "missing range start: :1000"},
      {"1000:", {}, "missing range end: 1000:"},
      {"x:1", {}, "parse range start: parsing \"x\": invalid syntax"},
      {"1:4294967296", {}, "parse range end: parsing \"4294967296\": value out of range"},
      {"0x:1", {}, "parse range start: parsing \"0x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text);
    // The assertions on ok() are fatal because the next line reads either the error or the value,
    // and just one of the two exists. A wrong row therefore ends the loop instead of reading the
    // missing half.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// An error carries the name of the option it came from in front of the parser's own text, so a
// user with several lists can tell which one to correct. The port lists add a 16-bit limit on top
// of the 32-bit range parser: 1:65536 parses as a range and is then refused for its end.
TEST(TunOptions, StartErrorsNameTheirList) {
  struct Case {
    // A plain function pointer is enough since the lambdas capture nothing.
    void (*set)(::torvane::config::RawTun&);
    const char* err;
  } cases[] = {
      {[](::torvane::config::RawTun& r) { r.IncludeUIDRange = {"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {[](::torvane::config::RawTun& r) { r.ExcludeUIDRange = {":5"}; },
       "parse exclude_uid_range: missing range start: :5"},
      // Port bounds above 65535 are refused, never cut to 16 bits.
      {[](::torvane::config::RawTun& r) { r.ExcludeSrcPortRange = {"1:65536"}; },
       "parse exclude_src_port_range: parse range end: 65536 is above 65535 in 1:65536"},
      {[](::torvane::config::RawTun& r) { r.ExcludeDstPortRange = {"70000:70001"}; },
       "parse exclude_dst_port_range: parse range start: 70000 is above 65535 in 70000:70001"},
      {[](::torvane::config::RawTun& r) { r.IncludeMACAddress = {"00:11:22:33:44"}; },
       "parse include_mac_address: address 00:11:22:33:44: invalid MAC address"},
      {[](::torvane::config::RawTun& r) { r.ExcludeMACAddress = {"00:11:22:33:44:zz"}; },
       "parse exclude_mac_address: address 00:11:22:33:44:zz: invalid MAC address"},
  };
  for (const auto& c : cases) {
    ::torvane::config::TunRecord t;
    // The record is new for each row, so a bad list from an earlier row cannot be the one that is
    // reported.
    c.set(t.Raw);
    auto o = BuildOptions(t);
    ASSERT_FALSE(o.ok()) << c.err;
    EXPECT_EQ(o.error().Text(), c.err);
  }
  // Colons, dashes and dots are all accepted as separators, and hex digits in either case.
  for (const char* mac : {"00:11:22:aa:BB:cc", "00-11-22-33-44-55", "00.11.22.33.44.55"})
    EXPECT_TRUE(ParseMAC(mac).ok()) << mac;
  // The separator has to stay the same throughout; a colon followed by a dash is refused. The next
  // check does the same for a separator left over after the sixth byte.
  EXPECT_FALSE(ParseMAC("00:11-22:33:44:55").ok());
  EXPECT_FALSE(ParseMAC("00:11:22:33:44:55:").ok());
}

// BuildOptions has two outputs: the returned options and changes to the record it is given. Device
// and GSOMaxSize are read back from the record for that reason, and StatusLine needs the record
// after that call, with its name filled in.
TEST(TunOptions, DefaultsSplitsAndStatusLine) {
  ::torvane::config::TunRecord t;
  t.Raw.Enable = true;
  t.Raw.Stack = constant::TUNStack::TunMixed;
  // Emptied so that the status line below shows an empty second list.
  t.Raw.Inet6Address.clear();
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Raw.RouteAddress = {P("10.0.0.0/8"), P("fd00::/8")};
  t.Raw.Inet4RouteAddress = {P("172.16.0.0/12")};
  t.Raw.RouteExcludeAddress = {P("192.168.0.0/16")};
  t.Raw.Inet6RouteExcludeAddress = {P("fd01::/16")};
  t.Raw.LoopbackAddress = {*net::IP::Parse("10.7.0.1"), *net::IP::Parse("fd07::1")};
  // Single ports and port ranges end up in one list of spans, singles first: 22 becomes 22-22,
  // then 8000:8080 follows as 8000-8080.
  t.Raw.ExcludeDstPort = {22};
  t.Raw.ExcludeDstPortRange = {"8000:8080"};
  auto o = BuildOptions(t);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(t.Raw.Device, "Selvane");
  EXPECT_EQ(t.Raw.GSOMaxSize, 65536u);
  EXPECT_EQ(o->MTU, 9000u);
  // Neither the table nor the rule index is set above, so 2022 and 9000 are the defaults. The
  // kernel tests further down rely on both numbers.
  EXPECT_EQ(o->Table, 2022u);
  EXPECT_EQ(o->RuleIndex, 9000u);
  EXPECT_EQ(o->Inet4Route, (std::vector<net::Prefix>{P("10.0.0.0/8"), P("172.16.0.0/12")}));
  EXPECT_EQ(o->Inet6Route, (std::vector<net::Prefix>{P("fd00::/8")}));
  EXPECT_EQ(o->Inet4Exclude, (std::vector<net::Prefix>{P("192.168.0.0/16")}));
  EXPECT_EQ(o->Inet6Exclude, (std::vector<net::Prefix>{P("fd01::/16")}));
  EXPECT_EQ(o->Inet4Loopback.size(), 1u);
  EXPECT_EQ(o->Inet6Loopback.size(), 1u);
  EXPECT_EQ(o->ExcludeDstPort, (std::vector<Range>{{22, 22}, {8000, 8080}}));
  EXPECT_EQ(StatusLine(t, *o),
            "Selvane([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto redir: false, ip "
            "stack: Mixed");

  ::torvane::config::TunRecord fd;
  // With a descriptor and no name, the device name stays empty instead of taking the default, and
  // the status line starts directly with the descriptor.
  fd.Raw.FileDescriptor = 5;
  fd.Raw.Inet6Address.clear();
  auto fo = BuildOptions(fd);
  ASSERT_TRUE(fo.ok());
  EXPECT_EQ(fd.Raw.Device, "");
  EXPECT_EQ(StatusLine(fd, *fo).substr(0, 8), "(fd=5)([");
}

// Equal compares lists in order, so two records that differ in order alone are unequal until both
// have gone through Sort, which works in place. Code that decides whether an adapter must be
// rebuilt has to sort both sides first.
TEST(TunSettings, SortAndEqual) {
  ::torvane::config::TunRecord a;
  a.Raw.DNSHijack = {"any:53", "tcp://any:53"};
  a.Raw.RouteExcludeAddress = {P("10.0.0.0/8"), P("192.168.0.0/16")};
  a.Raw.ExcludeDstPort = {443, 22};
  ::torvane::config::TunRecord b = a;
  // Each reversed list holds two different entries, so reversing really changes it.
  std::reverse(b.Raw.DNSHijack.begin(), b.Raw.DNSHijack.end());
  std::reverse(b.Raw.RouteExcludeAddress.begin(), b.Raw.RouteExcludeAddress.end());
  std::reverse(b.Raw.ExcludeDstPort.begin(), b.Raw.ExcludeDstPort.end());
  EXPECT_FALSE(Equal(a, b));
  Sort(a);
  Sort(b);
  EXPECT_TRUE(Equal(a, b));
  // The exclusions and loopback addresses count: a change in them must reach the adapter.
  for (auto change : std::initializer_list<void (*)(::torvane::config::TunRecord&)>{
           [](::torvane::config::TunRecord& t) { t.Raw.ExcludeSrcPort = {1}; },
           [](::torvane::config::TunRecord& t) { t.Raw.ExcludeSrcPortRange = {"1:2"}; },
           [](::torvane::config::TunRecord& t) { t.Raw.ExcludeDstPortRange = {"1:2"}; },
           [](::torvane::config::TunRecord& t) { t.Raw.ExcludeDstPort.push_back(80); },
           [](::torvane::config::TunRecord& t) {
             t.Raw.LoopbackAddress = {*net::IP::Parse("10.7.0.1")};
           },
           [](::torvane::config::TunRecord& t) { t.Inet4Address = {P("198.18.0.1/30")}; },
       }) {
    ::torvane::config::TunRecord c = a;
    // The copy is taken from the sorted record and differs in one field, so an unequal result can
    // come from that field alone. No second Sort is needed, because none of the changes is a mere
    // reordering.
    change(c);
    EXPECT_FALSE(Equal(a, c));
  }
}

// The output of a command run from the calling thread (and so in its network namespace).
std::string Sh(const std::string& cmd) {
  // Stays empty when the command cannot be started, which callers see as missing text. The exit
  // status is not kept either; results are judged by the output alone.
  std::string out;
  // Standard error joins the output because several checks look for an error text of ip, such as
  // "does not exist". In a chain joined with && the redirection belongs to the last command.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// Matches on priority and table and ignores the selectors. A listing that fails counts as no rule.
bool HasRule(bool v6, uint32_t prio, uint32_t table) {
  auto rules = platform::ListRules(v6);
  if (!rules.ok()) return false;
  for (const auto& r : *rules)
    if (r.Priority == prio && r.Table == table) return true;
  return false;
}

// Counts rules with both bounds included. The sums over both families used below are zero only
// when neither family has a rule in the span. A failed listing also counts as zero.
int RulesBetween(bool v6, uint32_t from, uint32_t to) {
  auto rules = platform::ListRules(v6);
  int n = 0;
  if (rules.ok())
    for (const auto& r : *rules) n += r.Priority >= from && r.Priority <= to;
  return n;
}

::torvane::config::TunRecord Settings(const char* device) {
  ::torvane::config::TunRecord t;
  // The common starting point of the kernel tests: one IPv4 and one IPv6 address and one excluded
  // prefix per family. Table and rule index are left alone, so the defaults 2022 and 9000 apply
  // unless a test sets others.
  t.Raw.Enable = true;
  t.Raw.Device = device;
  t.Raw.MTU = 1400;
  // Off, because just one listener at a time may own the dialer's interface finder, and some tests
  // hold two listeners open. The test of that conflict switches it on itself.
  t.Raw.AutoDetectInterface = false;
  t.Raw.Stack = constant::TUNStack::TunSystem;
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Raw.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  t.Raw.RouteExcludeAddress = {P("10.9.0.0/16"), P("fd09::/64")};
  return t;
}

void RequireRoot() {
  if (geteuid() != 0) GTEST_SKIP() << "creating adapters needs CAP_NET_ADMIN";
}

TEST(TunDevice, UpWithAddressesAndRoutesRemovedAtCloseAndReCreate) {
  RequireRoot();
  // The lambda works on links, routes and rules of its own namespace, so fixed names and rule
  // numbers cannot collide with the host's. A fatal assertion inside leaves the lambda, not the
  // test; the returned flag tells whether it could be run at all.
  bool ran = testing::RunInOwnNetns([] {
    // The excluded prefix is reachable on a link of its own, as a LAN would be.
    Sh("ip link add tvl0 type veth peer name tvl1 && ip link set tvl0 up && ip link set tvl1 up");
    Sh("ip route add 10.9.0.0/16 dev tvl0");
    // What a killed core left behind: a rule at our priority; the next start removes it first.
    platform::Rule stale;
    // The same priority and table as the capture rule of a default start, which sits one above the
    // rule index 9000. The later count of exactly one rule at 9001 shows that this one did not
    // stay beside the new one.
    stale.Priority = 9001;
    stale.Table = 2022;
    // AddRule returns an error that tests true on failure, so false means the rule was added.
    // AddAddr and the monitor's Close are checked the same way.
    ASSERT_FALSE(platform::AddRule(stale));

    // The result of a start is read from TunAddress, which is empty when no adapter is up and
    // otherwise holds the status line.
    ReCreateTun(Settings("tvt0"), nullptr);
    ASSERT_NE(TunAddress(), "");
    EXPECT_EQ(TunAddress(),
              "tvt0([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 1400, auto route: true, "
              "auto redir: false, ip stack: System")
        << "status line";
    std::string link = Sh("ip -o link show tvt0");
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("UP"), std::string::npos) << link;
    std::string addrs = Sh("ip -o addr show dev tvt0");
    EXPECT_NE(addrs.find("198.18.0.1/30"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("fdfe:dcba:9876::1/126"), std::string::npos) << addrs;
    std::string t4 = Sh("ip route show table 2022"), t6 = Sh("ip -6 route show table 2022");
    EXPECT_NE(t4.find("default dev tvt0"), std::string::npos) << t4;
    EXPECT_NE(t6.find("default dev tvt0"), std::string::npos) << t6;
    std::string r4 = Sh("ip rule"), r6 = Sh("ip -6 rule");
    // Exclusions stand at the rule index itself and the capture rule one above it. The kernel
    // tries lower numbers first, so an excluded destination is sent to the main table before the
    // adapter's table is consulted.
    EXPECT_NE(r4.find("9000:\tfrom all to 10.9.0.0/16 lookup main"), std::string::npos) << r4;
    EXPECT_NE(r6.find("9000:\tfrom all to fd09::/64 lookup main"), std::string::npos) << r6;
    EXPECT_EQ(RulesBetween(false, 9001, 9001), 1) << r4;
    EXPECT_TRUE(HasRule(false, 9001, 2022));
    EXPECT_TRUE(HasRule(true, 9001, 2022));
    // A destination outside the exclusions is routed into the adapter.
    EXPECT_NE(Sh("ip route get 203.0.113.9").find("dev tvt0"), std::string::npos);
    EXPECT_NE(Sh("ip route get 10.9.1.1").find("dev tvl0"), std::string::npos);
    // The adapter's DNS addresses are kept from the system upstream while it is up.
    EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
    EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));

    // The same settings with the lists in another order: the adapter stays as it is.
    ::torvane::config::TunRecord same = Settings("tvt0");
    std::reverse(same.Raw.RouteExcludeAddress.begin(), same.Raw.RouteExcludeAddress.end());
    ReCreateTun(same, nullptr);
    EXPECT_NE(Sh("ip -o link show tvt0").find("tvt0"), std::string::npos);

    // Other settings: the old adapter, table and rules go, the new ones come.
    ::torvane::config::TunRecord other = Settings("tvt1");
    // Moving both the table and the rule index gives the second adapter numbers of its own, so
    // anything still found at 2022 or 9000 to 9003 must be left from the first.
    other.Raw.IPRoute2TableIndex = 2100;
    other.Raw.IPRoute2RuleIndex = 9100;
    other.Raw.Inet6Address.clear();
    other.Raw.RouteExcludeAddress.clear();
    // A route list takes the place of the default route: the table then holds this prefix and no
    // default, which the two checks on table 2100 confirm.
    other.Raw.RouteAddress = {P("203.0.113.0/24")};
    ReCreateTun(other, nullptr);
    EXPECT_NE(Sh("ip -o link show tvt0").find("does not exist"), std::string::npos);
    EXPECT_EQ(RulesBetween(false, 9000, 9003) + RulesBetween(true, 9000, 9003), 0);
    EXPECT_EQ(Sh("ip route show table 2022"), "");
    EXPECT_TRUE(HasRule(false, 9101, 2100));
    EXPECT_FALSE(HasRule(true, 9101, 2100)) << "no IPv6 address, no IPv6 rule";
    std::string t = Sh("ip route show table 2100");
    EXPECT_NE(t.find("203.0.113.0/24 dev tvt1"), std::string::npos) << t;
    EXPECT_EQ(t.find("default"), std::string::npos) << t;

    // Switched off: nothing of the adapter is left.
    ::torvane::config::TunRecord off = other;
    // Just the switch differs from the running settings, so the adapter has to be found and
    // removed with its moved table and rule numbers.
    off.Raw.Enable = false;
    ReCreateTun(off, nullptr);
    EXPECT_EQ(TunAddress(), "");
    EXPECT_NE(Sh("ip -o link show tvt1").find("does not exist"), std::string::npos);
    EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2", "fdfe:dcba:9876::2"}));
    EXPECT_EQ(RulesBetween(false, 9000, 9200) + RulesBetween(true, 9000, 9200), 0);
    // With no matching line grep -c still prints a count, so the expected text is a zero and a
    // newline, not an empty string.
    EXPECT_EQ(Sh("ip route show table all | grep -c 'table 2100'"), "0\n");
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

TEST(TunDevice, FailedStartIsRecordedOffAndTriedAgain) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    ::torvane::config::TunRecord bad = Settings("tvt2");
    // 99999 exceeds the port limit, so this start already fails while the options are built,
    // before there is a device. The second failure below comes later, at the device itself.
    bad.Raw.ExcludeDstPortRange = {"1:99999"};
    ReCreateTun(bad, nullptr);
    EXPECT_EQ(TunAddress(), "");
    // The kept record reads as off although the settings asked for on. A failed start thus does
    // not pass for a running adapter, and the same settings are tried again: the tvt2 start after
    // the holder is closed repeats exactly those that failed before.
    EXPECT_FALSE(GetTunConf().Raw.Enable);
    // A start that fails at the device leaves nothing behind either.
    auto holder = platform::CreateTun("tvt2", 1500);  // the name is taken by another adapter
    ASSERT_TRUE(holder.ok());
    ReCreateTun(Settings("tvt2"), nullptr);
    EXPECT_EQ(TunAddress(), "");
    (*holder)->Close();
    EXPECT_EQ(RulesBetween(false, 9000, 9003) + RulesBetween(true, 9000, 9003), 0);
    // The same good settings twice: the first starts, the second only reloads.
    ReCreateTun(Settings("tvt2"), nullptr);
    EXPECT_TRUE(GetTunConf().Raw.Enable);
    std::string first = TunAddress();
    EXPECT_NE(first, "");
    CloseTun();
    // CloseTun must take the adapter itself away, not merely its rules.
    EXPECT_NE(Sh("ip -o link show tvt2").find("does not exist"), std::string::npos);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

// An adapter handed over as a descriptor (made by a parent process): named by the kernel, used
// through a duplicate, and left to its owner at close. A descriptor of a TAP adapter or of no
// adapter is refused.
int OpenAdapterFd(const char* name, short flags) {
  // Close-on-exec keeps the commands started by Sh from inheriting the descriptor. An adapter made
  // this way lives as long as some descriptor of it is open, so a stray copy would keep it alive.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = flags;
  // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always ends in
  // a zero byte; a longer one would be cut.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  // This call creates the adapter and ties it to the descriptor. When it fails the descriptor is
  // closed here, so the caller owns something only if the result is not negative.
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TunDevice, GivenByFileDescriptor) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    int fd = OpenAdapterFd("tvfd0", IFF_TUN | IFF_NO_PI);
    ASSERT_GE(fd, 0);
    ::torvane::config::TunRecord t = Settings("");
    t.Raw.FileDescriptor = fd;  // the warning's fallback name would be "": the kernel's is used
    ReCreateTun(t, nullptr);
    // A search that may match only at position 0 is a test for the beginning of the text. The
    // kernel's name comes first, then the descriptor number, then the addresses.
    EXPECT_EQ(TunAddress().rfind(Format("tvfd0(fd=%d)([198.18.0.1/30]", fd), 0), 0u)
        << TunAddress();
    std::string addrs = Sh("ip -o addr show dev tvfd0");
    EXPECT_NE(addrs.find("198.18.0.1/30"), std::string::npos) << addrs;
    EXPECT_NE(Sh("ip route get 203.0.113.9").find("dev tvfd0"), std::string::npos);
    CloseTun();
    EXPECT_EQ(RulesBetween(false, 9000, 9003), 0);
    // The owner's descriptor still holds the adapter.
    EXPECT_EQ(Sh("ip -o link show tvfd0").find("does not exist"), std::string::npos);
    // Asking for the descriptor's flags succeeds only while it is open, which shows that closing
    // the tun left the caller's own number alone.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    close(fd);

    // A TAP adapter carries Ethernet frames instead of bare IP packets. It is an adapter all the
    // same, so it is refused outright and the configured name is not tried in its place.
    int tap = OpenAdapterFd("tvfd1", IFF_TAP | IFF_NO_PI);
    ASSERT_GE(tap, 0);
    ::torvane::config::TunRecord b = Settings("tvfd2");
    b.Raw.FileDescriptor = tap;
    auto l = Listener::New(b, nullptr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Text().rfind("configure tun interface", 0), 0u) << l.error().Text();
    close(tap);
    // No adapter behind the descriptor: the configured name is opened instead.
    int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
    b.Raw.FileDescriptor = plain;
    ReCreateTun(b, nullptr);
    // The adapter was opened by name here, yet the status line still shows the descriptor that was
    // configured.
    EXPECT_EQ(TunAddress().rfind(Format("tvfd2(fd=%d)", plain), 0), 0u) << TunAddress();
    CloseTun();
    close(plain);
    EXPECT_EQ(RulesBetween(false, 9000, 9003), 0);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

// "gso": the adapter frames its packets with the virtio header and offloads segmentation;
// where that cannot be had (a descriptor opened without the header) the start warns and runs
// without. A descriptor opened with the header keeps its owner's framing either way.
TEST(TunDevice, SegmentationOffloadAndItsFallback) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    // The structure goes both ways: Enable asks for offloading, and Refused holds the reason if it
    // could not be had. Creation itself succeeds in either case, so callers have to look at
    // Refused.
    platform::TunOffload on;
    on.Enable = true;
    auto tun = platform::CreateTun("tvg0", 1500, &on);
    ASSERT_TRUE(tun.ok()) << tun.error().Text();
    // The virtio network header in its basic form is 10 bytes long and stands before each packet.
    // Readers and writers of the adapter have to allow for that length, and it is 0 for an adapter
    // without the header.
    EXPECT_EQ((*tun)->HeaderLen(), 10u);
    EXPECT_FALSE(on.Refused) << on.Refused.Text();
    // The feature is compared only when ethtool lists it, so a machine without the tool does not
    // fail the test.
    std::string features = Sh("ethtool -k tvg0");
    if (features.find("tcp-segmentation-offload") != std::string::npos)
      EXPECT_NE(features.find("tcp-segmentation-offload: on"), std::string::npos) << features;
    (*tun)->Close();
    // The same name can be taken again because closing removed the first adapter.
    auto plain = platform::CreateTun("tvg0", 1500);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)->HeaderLen(), 0u);
    (*plain)->Close();

    int vnet = OpenAdapterFd("tvg1", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    ASSERT_GE(vnet, 0);
    platform::TunOffload off;  // not asked: the header stays, the offload is off
    auto owned = platform::OpenTunFd(vnet, 1500, &off);
    ASSERT_TRUE(owned.ok()) << owned.error().Text();
    // The header length follows how the descriptor was opened, not whether offloading was asked
    // for. Taking it as 0 here would misread the start of each packet.
    EXPECT_EQ((*owned)->HeaderLen(), 10u);
    (*owned)->Close();
    close(vnet);

    int fd = OpenAdapterFd("tvg2", IFF_TUN | IFF_NO_PI);
    ASSERT_GE(fd, 0);
    // Subscribed before the listener starts, since the warning is written during the start.
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub.ok());
    ::torvane::config::TunRecord t = Settings("");
    t.Raw.FileDescriptor = fd;
    t.Raw.GSO = true;
    auto l = Listener::New(t, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    bool warned = false;
    // Reads until 200 ms pass without an event. Each event starts a new wait, and a match is
    // remembered, so other log lines before or after the warning do no harm.
    while (auto ev = (*sub)->RecvUntil(After(std::chrono::milliseconds(200))))
      warned |= ev->Payload ==
                "[TUN] segmentation offload unavailable on tvg2, running without it: the "
                "descriptor was opened without the virtio header";
    log::UnSubscribe(*sub);
    EXPECT_TRUE(warned);
    (*l)->Close();
    close(fd);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

// With "gso" on, "gso-max-size" bounds the kernel's offloaded packets on the adapter (the
// stored 65536 when unset); a size beyond what one read of the adapter takes is capped there.
TEST(TunDevice, GSOMaxSizeGoesToTheAdapter) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    struct Case {
      const char* device;
      uint32_t setting;
      const char* shown;
    };
    // The three sizes cover a value taken as given, an unset one and one too large: 32768 stays, 0
    // becomes 65536 and 200000 is cut to 65536. The space after the number keeps a longer number
    // with the same first digits from matching.
    for (const Case& c :
         {Case{"tvs0", 32768, "gso_max_size 32768 "}, Case{"tvs1", 0, "gso_max_size 65536 "},
          Case{"tvs2", 200000, "gso_max_size 65536 "}}) {
      SCOPED_TRACE(c.device);
      ::torvane::config::TunRecord t = Settings(c.device);
      t.Raw.GSO = true;
      t.Raw.GSOMaxSize = c.setting;
      auto l = Listener::New(t, nullptr);
      ASSERT_TRUE(l.ok()) << l.error().Text();
      std::string link = Sh(std::string("ip -d link show ") + c.device);
      EXPECT_NE(link.find(c.shown), std::string::npos) << link;
      (*l)->Close();
    }
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

TEST(TunInterfaceFinder, NamesTheWayOutNeverTheAdapter) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    Sh("ip link add tvf0 type veth peer name tvf1 && ip link set tvf0 up && ip link set tvf1 up");
    Sh("ip addr add 10.66.0.2/24 dev tvf0");
    auto tun = platform::CreateTun("tvft", 1500);
    ASSERT_TRUE(tun.ok());
    ASSERT_FALSE(platform::AddAddr((*tun)->Index(), "198.18.0.1", 30));
    // The finder is told the adapter's name so it can leave that link out. Without a monitor it
    // still follows the routes added further down, though the same object is used throughout.
    AutoInterfaceFinder f("tvft");
    // No default route: a destination no prefix covers gets "<invalid>", so the dial fails
    // instead of looping; one inside a prefix gets that link, the adapter's own never.
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "<invalid>");
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("10.66.0.77")), "tvf0");
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("198.18.0.2")), "<invalid>");
    // With the default route on the adapter (as auto-route makes it in its own table, here in
    // main) and another on the veth, the veth's is the way out for every foreign address.
    Sh("ip route add default dev tvft metric 10");
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "<invalid>");
    // Metric 100 loses to the adapter's metric 10 in the kernel's choice, but the finder skips the
    // adapter and takes this route.
    Sh("ip route add default via 10.66.0.1 dev tvf0 metric 100");
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "tvf0");
    // There is no IPv6 default route here, so the IPv4 one supplies the link.
    EXPECT_EQ(f.FindInterfaceName(*net::IP::Parse("2001:db8::1")), "tvf0");
    (*tun)->Close();
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

TEST(TunDevice, StackThatCannotStartFailsTheStartCleanly) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    // The user-space stack holds one interface per address in the process: a second adapter
    // with the first one's address fails at the stack and leaves nothing behind.
    ::torvane::config::TunRecord held = Settings("tvt2");
    held.Raw.Stack = constant::TUNStack::TunLwIP;
    held.Raw.Inet6Address.clear();
    auto first_lwip = Listener::New(held, nullptr);
    ASSERT_TRUE(first_lwip.ok()) << first_lwip.error().Text();
    ::torvane::config::TunRecord t = Settings("tvt3");
    t.Raw.Stack = constant::TUNStack::TunLwIP;
    // A table and rule index apart from those of the first adapter, so the count at 9200 to 9203
    // speaks for the failed start alone.
    t.Raw.IPRoute2TableIndex = 2200;
    t.Raw.IPRoute2RuleIndex = 9200;
    auto l = Listener::New(t, nullptr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Text(), "user-space stack: 198.18.0.1 is the address of another interface");
    (*first_lwip)->Close();
    EXPECT_NE(Sh("ip -o link show tvt3").find("does not exist"), std::string::npos);
    EXPECT_EQ(RulesBetween(false, 9000, 9003) + RulesBetween(true, 9000, 9003), 0);
    EXPECT_EQ(RulesBetween(false, 9200, 9203) + RulesBetween(true, 9200, 9203), 0);
    // Two adapters cannot both choose the dialer's interfaces.
    ::torvane::config::TunRecord a = Settings("tvt4"), b = Settings("tvt5");
    // The second adapter gets its own table, rule index and address, leaving the finder as the one
    // thing the two compete for.
    a.Raw.AutoDetectInterface = b.Raw.AutoDetectInterface = true;
    b.Raw.IPRoute2TableIndex = 2100;
    b.Raw.IPRoute2RuleIndex = 9100;
    b.Inet4Address = {P("198.19.0.1/30")};
    b.Raw.Inet6Address.clear();
    auto first = Listener::New(a, nullptr);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    auto second = Listener::New(b, nullptr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
    EXPECT_NE(dialer::GetInterfaceFinder(), nullptr) << "the first keeps its finder";
    (*first)->Close();
    // Closing the owner gives the finder back, so a later listener can claim it. The refused
    // second start must not have cleared it, as the check before the close shows.
    EXPECT_EQ(dialer::GetInterfaceFinder(), nullptr);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

// One rule as a line: priority, selectors, action.
std::string RuleText(const platform::Rule& r) {
  // Selectors that are not set are left out, so a rule that matches everything prints as its
  // priority and action. An example with one selector is "8999 uid 1000-1999 lookup 254".
  std::string out = std::to_string(r.Priority);
  if (!r.Dst.empty()) out += " to " + r.Dst + "/" + std::to_string(r.DstLen);
  if (!r.IIf.empty()) out += " iif " + r.IIf;
  if (!r.OIf.empty()) out += " oif " + r.OIf;
  // A missing span yields an empty text, and a single value prints as a span with equal ends, such
  // as 22-22.
  auto span = [](const char* what, const std::optional<platform::Rule::Span>& s) {
    return s ? Format(" %s %d-%d", what, s->Start, s->End) : std::string();
  };
  out += span("uid", r.UID) + span("sport", r.SPort) + span("dport", r.DPort);
  return out + (r.Unreachable ? " unreachable" : " lookup " + std::to_string(r.Table));
}

TEST(TunRules, SelectorsExclusionsAndStrictRoute) {
  struct Case {
    const char* name;
    std::function<void(DeviceOptions&)> edit;
    bool v6;
    std::vector<std::string> want;
  };
  // The link names are passed in, so the rules come out the same on any machine and no root is
  // needed. Strict mode makes one rule per name in this list, in this order.
  const std::vector<std::string> links = {"lo", "eth0"};
  const Case cases[] = {
      {"plain: everything into the table", [](DeviceOptions&) {}, false, {"9000 lookup 2022"}},
      {"a family without addresses has no rules", [](DeviceOptions&) {}, true, {}},
      {"exclusions first, each kind its own rule",
       [](DeviceOptions& o) {
         o.Inet4Exclude = {P("10.9.1.2/16")};
         o.ExcludeInterface = {"br0"};
         o.ExcludeUID = {{1000, 1999}};
         o.ExcludeSrcPort = {{22, 22}};
         o.ExcludeDstPort = {{5000, 5100}};
       },
       false,
       {"8999 to 10.9.0.0/16 lookup 254", "8999 iif br0 lookup 254",
        "8999 uid 1000-1999 lookup 254", "8999 sport 22-22 lookup 254",
        "8999 dport 5000-5100 lookup 254", "9000 lookup 2022"}},
      {"included interfaces and UIDs: every pair captured",
       [](DeviceOptions& o) {
         // Two interfaces and two UID spans give four rules, since one rule holds a single
         // interface and a single span. The interface is the outer loop in the expected order.
         o.IncludeInterface = {"lo", "wlan0"};
         o.IncludeUID = {{0, 0}, {1000, 2000}};
       },
       false,
       {"9000 iif lo uid 0-0 lookup 2022", "9000 iif lo uid 1000-2000 lookup 2022",
        "9000 iif wlan0 uid 0-0 lookup 2022", "9000 iif wlan0 uid 1000-2000 lookup 2022"}},
      {"strict: bound sockets out, the rest unreachable",
       [](DeviceOptions& o) { o.StrictRoute = true; },
       false,
       {"9000 lookup 2022", "9001 oif lo lookup 254", "9001 oif eth0 lookup 254",
        "9002 unreachable"}},
      {"strict: a family the adapter lacks is refused, its exclusions kept",
       [](DeviceOptions& o) {
         // With no IPv6 address there is no capture rule, and strict mode closes the family
         // instead. The exclusions come first and still get out, including the port list, which
         // applies to both families.
         o.StrictRoute = true;
         o.Inet6Exclude = {P("fd09::/64")};
         o.ExcludeDstPort = {{53, 53}};
       },
       true,
       {"8999 to fd09::/64 lookup 254", "8999 dport 53-53 lookup 254", "9001 oif lo lookup 254",
        "9001 oif eth0 lookup 254", "9002 unreachable"}},
      {"strict with route lists refuses only within their prefixes",
       [](DeviceOptions& o) {
         o.StrictRoute = true;
         o.Inet4Route = {P("10.1.2.3/8"), P("192.0.2.0/24")};
       },
       false,
       {"9000 lookup 2022", "9001 oif lo lookup 254", "9001 oif eth0 lookup 254",
        "9002 to 10.0.0.0/8 unreachable", "9002 to 192.0.2.0/24 unreachable"}},
      {"strict with an included UID refuses only that UID's traffic",
       [](DeviceOptions& o) {
         o.StrictRoute = true;
         o.IncludeUID = {{1000, 1000}};
       },
       false,
       {"9000 uid 1000-1000 lookup 2022", "9001 oif lo lookup 254", "9001 oif eth0 lookup 254",
        "9002 uid 1000-1000 unreachable"}},
  };
  for (const auto& c : cases) {
    DeviceOptions o;
    o.Name = "tvt";
    // The rules count up from this index: exclusions at 8999, capture at 9000, bound sockets at
    // 9001 and the refusal at 9002. This order decides what wins, so a test that compares the list
    // also compares the order. Table 254 is the main table.
    o.RuleIndex = 8999;
    o.Inet4Address = {P("198.18.0.1/30")};
    c.edit(o);
    std::vector<std::string> got;
    for (const auto& r : BuildRules(o, c.v6, links)) got.push_back(RuleText(r));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TunRules, StrictRouteAndExclusionsInTheKernel) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    Sh("ip link add tvs0 type veth peer name tvs1 && ip link set tvs0 up && ip link set tvs1 up");
    // The default route in the main table stands for the normal way out. Traffic seen on tvs0
    // below has bypassed the adapter.
    Sh("ip addr add 10.77.0.2/24 dev tvs0 && ip route add default via 10.77.0.1 dev tvs0");
    ::torvane::config::TunRecord t = Settings("tvst");
    t.Raw.Inet6Address.clear();
    t.Raw.StrictRoute = true;
    t.Raw.ExcludeUID = {4242};
    // Port 2250 falls within the span and leaves by the veth, while 2300, just past its end, goes
    // into the adapter.
    t.Raw.ExcludeDstPortRange = {"2200:2299"};
    auto l = Listener::New(t, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto route = [](const std::string& args) { return Sh("ip route get " + args + " 2>&1"); };
    EXPECT_NE(route("203.0.113.9").find("dev tvst"), std::string::npos);
    EXPECT_NE(route("203.0.113.9 uid 4242").find("dev tvs0"), std::string::npos);
    EXPECT_NE(route("203.0.113.9 ipproto tcp dport 2250").find("dev tvs0"), std::string::npos);
    EXPECT_NE(route("203.0.113.9 ipproto tcp dport 2300").find("dev tvst"), std::string::npos);
    // The adapter carries no IPv6: strict-route keeps IPv6 from leaving by the veth.
    Sh("ip -6 addr add fd77::2/64 dev tvs0 nodad && ip -6 route add default via fd77::1 dev tvs0");
    EXPECT_NE(route("2001:db8::1").find("unreachable"), std::string::npos) << route("2001:db8::1");
    // A link that comes after the start is exempted too, once the monitor has seen it.
    Sh("ip link add tvs2 type veth peer name tvs3 && ip link set tvs2 up && ip link set tvs3 up");
    Sh("ip addr add 10.79.0.2/24 dev tvs2");
    // The link monitor adds the rule some time after the link appears, so the check is repeated
    // until it holds. 9002 is the rule index 9000 plus two, the place of the rules for bound
    // sockets.
    EXPECT_TRUE(testing::Eventually([&] {
      return Sh("ip rule").find("9002:\tfrom all oif tvs2 lookup main") != std::string::npos;
    })) << Sh("ip rule");
    EXPECT_NE(Sh("ip -6 rule").find("9002:\tfrom all oif tvs2 lookup main"), std::string::npos);
    EXPECT_NE(route("10.79.0.9 oif tvs2").find("dev tvs2"), std::string::npos)
        << route("10.79.0.9 oif tvs2");
    // The adapter gone as with a killed core: its rules stay and nothing leaves elsewhere, but
    // a socket bound to the veth (the core's own dials) still does.
    Sh("ip link del tvst");
    // Deleting the link also removes its routes, so the capture rule at 9001 finds an empty table
    // and the lookup goes on to the refusal at 9003. A socket bound to a link matches at 9002,
    // before that.
    EXPECT_NE(route("203.0.113.9").find("unreachable"), std::string::npos) << route("203.0.113.9");
    EXPECT_NE(route("203.0.113.9 oif tvs0").find("dev tvs0"), std::string::npos);
    (*l)->Close();
    // Closing has to remove the rules even though the adapter itself is already gone; otherwise
    // the refusal would go on blocking the host's traffic.
    EXPECT_EQ(RulesBetween(false, 9000, 9003) + RulesBetween(true, 9000, 9003), 0);
    EXPECT_NE(route("203.0.113.9").find("dev tvs0"), std::string::npos);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

TEST(TunMonitor, FollowsTheDefaultRouteToAnotherLink) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    for (int i : {0, 1}) {
      Sh(
          Format("ip link add tvm%d type veth peer name tvn%d && ip link set tvm%d up && "
                 "ip link set tvn%d up && ip addr add 10.8%d.0.2/24 dev tvm%d",
                 i, i, i, i, i, i));
    }
    Sh("ip route add default via 10.80.0.1 dev tvm0");
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub.ok());
    auto monitor = NetworkMonitor::Start("tvmt", milliseconds(50));
    ASSERT_TRUE(monitor.ok()) << monitor.error().Text();
    // The link found at the start is available at once and is not reported to the callback: the
    // first entry in the recorded list below is already tvm1.
    EXPECT_EQ((*monitor)->DefaultInterface(), "tvm0");
    // The callbacks run while the test thread polls, so the list and the counter are touched only
    // with this lock held.
    std::mutex mu;
    std::vector<std::string> seen;
    int updates = 0;
    (*monitor)->OnNetworkUpdate([&] {
      std::lock_guard lk(mu);
      ++updates;
    });
    (*monitor)->OnDefaultInterface([&](const std::optional<std::string>& name) {
      std::lock_guard lk(mu);
      seen.push_back(name.value_or("<none>"));
      OnDefaultInterfaceChanged(name);
    });
    AutoInterfaceFinder finder("tvmt", *monitor);
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "tvm0");
    // Polls up to 100 times with 30 ms between, about 3 seconds, and returns quietly when time
    // runs out; the assertion after it then shows what was seen. The lock is released before the
    // sleep so the callback can get in.
    auto wait_for = [&](size_t n) {
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lk(mu);
          if (seen.size() >= n) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    };
    Sh("ip route replace default via 10.81.0.1 dev tvm1");
    wait_for(1);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(seen, std::vector<std::string>{"tvm1"});
      EXPECT_GE(updates, 1);
    }
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "tvm1")
        << "new dials follow";
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("10.80.0.9")), "tvm0")
        << "a local prefix still wins";
    Sh("ip route del default");
    wait_for(2);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"tvm1", "<none>"}));
    }
    bool changed_line = false, lost_line = false;
    // The events have been queued since before the monitor started, so both lines can be collected
    // afterwards in one pass. It ends after 200 ms of silence.
    while (auto ev = (*sub)->RecvUntil(After(milliseconds(200)))) {
      changed_line |= ev->Payload == "[TUN] default interface changed by monitor, => tvm1";
      lost_line |= ev->Payload == "[TUN] default interface lost by monitor";
    }
    log::UnSubscribe(*sub);
    EXPECT_TRUE(changed_line);
    EXPECT_TRUE(lost_line);
    EXPECT_FALSE((*monitor)->Close());
    EXPECT_FALSE((*monitor)->Close()) << "a second close is a no-op";
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

TEST(TunMonitor, FollowsTheIPv6DefaultRouteApartFromTheIPv4One) {
  RequireRoot();
  bool ran = testing::RunInOwnNetns([] {
    for (int i : {0, 1}) {
      Sh(
          Format("ip link add tvm%d type veth peer name tvn%d && ip link set tvm%d up && "
                 "ip link set tvn%d up && ip addr add 10.8%d.0.2/24 dev tvm%d && "
                 "ip -6 addr add fd8%d::2/64 dev tvm%d nodad",
                 i, i, i, i, i, i, i, i));
    }
    auto tun = platform::CreateTun("tvmt", 1500);
    ASSERT_TRUE(tun.ok());
    // Gives the adapter the prefix fdfe::/126, which a later lookup hits to show that it is passed
    // over.
    ASSERT_FALSE(platform::AddAddr((*tun)->Index(), "fdfe::1", 126));
    Sh("ip route add default via 10.80.0.1 dev tvm0");
    // The adapter's own ::/0 has the least metric; it is never the way out.
    Sh("ip -6 route add default dev tvmt metric 1");
    Sh("ip -6 route add default via fd80::1 dev tvm0 metric 100");
    auto monitor = NetworkMonitor::Start("tvmt", milliseconds(50));
    ASSERT_TRUE(monitor.ok()) << monitor.error().Text();
    EXPECT_EQ((*monitor)->DefaultInterface(false), "tvm0");
    EXPECT_EQ((*monitor)->DefaultInterface(true), "tvm0");
    std::mutex mu;
    std::vector<std::string> seen;
    // A loaded machine can hand the monitor the two families' route events apart, and it then
    // names the same link twice; only a change of link is recorded.
    (*monitor)->OnDefaultInterface([&](const std::optional<std::string>& name) {
      std::lock_guard lk(mu);
      const std::string now = name.value_or("<none>");
      if (seen.empty() || seen.back() != now) seen.push_back(now);
    });
    auto wait_for = [&](size_t n) {
      for (int i = 0; i < 100; ++i) {
        {
          std::lock_guard lk(mu);
          if (seen.size() >= n) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    };
    AutoInterfaceFinder finder("tvmt", *monitor);
    // One finder asks the monitor and the other has none. The same table of destinations is run
    // through both, so the two ways of finding the default must agree.
    AutoInterfaceFinder unmonitored("tvmt");

    // Only the IPv6 default route moves: IPv6 dials follow it, IPv4 ones stay.
    Sh("ip -6 route add default via fd81::1 dev tvm1 metric 50");
    wait_for(1);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(seen, std::vector<std::string>{"tvm1"});
    }
    // The two families are tracked apart: IPv6 now names tvm1, whose metric 50 beats the 100 on
    // tvm0, while IPv4 still names tvm0.
    EXPECT_EQ((*monitor)->DefaultInterface(true), "tvm1");
    EXPECT_EQ((*monitor)->DefaultInterface(false), "tvm0");
    for (auto* f : {&finder, &unmonitored}) {
      struct Case {
        const char* destination;
        const char* want;
      } cases[] = {
          {"2001:db8::1", "tvm1"},         // foreign IPv6: the IPv6 default
          {"::ffff:203.0.113.9", "tvm0"},  // IPv4-mapped: the IPv4 default
          {"203.0.113.9", "tvm0"},         // foreign IPv4: the IPv4 default
          {"fd80::9", "tvm0"},             // inside a local IPv6 prefix: that link
          {"fd81::9", "tvm1"},
          {"fdfe::2", "tvm1"},  // the adapter's own prefix is never the answer
      };
      for (const auto& c : cases)
        EXPECT_EQ(f->FindInterfaceName(*net::IP::Parse(c.destination)), c.want) << c.destination;
    }

    // The IPv6 default gone (both routes in one burst): an IPv6 dial falls back to the IPv4
    // default rather than fail.
    Sh("printf 'route del ::/0 via fd81::1 dev tvm1\\nroute del ::/0 via fd80::1 dev tvm0\\n' | "
       "ip -batch -");
    wait_for(2);
    {
      std::lock_guard lk(mu);
      // The loss is reported although an IPv4 default still exists, so a callback with no name
      // does not mean that the host has no way out at all.
      EXPECT_EQ(seen, (std::vector<std::string>{"tvm1", "<none>"}));
    }
    EXPECT_EQ((*monitor)->DefaultInterface(true), "");
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("2001:db8::1")), "tvm0");
    // Both defaults onto one link at once: one change.
    Sh("printf 'route replace 0.0.0.0/0 via 10.81.0.1 dev tvm1\\nroute add ::/0 via fd81::1 dev "
       "tvm1\\n' | ip -batch -");
    wait_for(3);
    // Leaves time for a late report, such as a passing loss between the two route changes, which
    // would appear as an extra entry in the exact comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"tvm1", "<none>", "tvm1"}));
    }
    // No IPv4 default at all: IPv6 destinations still find their way out.
    Sh("ip route del default");
    wait_for(4);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"tvm1", "<none>", "tvm1", "<none>"}));
    }
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("2001:db8::1")), "tvm1");
    // A local prefix needs no default route: fd80::1 is inside the /64 on tvm0 and goes there,
    // although the IPv6 default is on tvm1.
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("fd80::1")), "tvm0");
    EXPECT_EQ(finder.FindInterfaceName(*net::IP::Parse("203.0.113.9")), "tvm1")
        << "an IPv4 dial with no IPv4 default tries the IPv6 one last";
    // A multipath default route leaves by its first hop's link.
    Sh("ip route add default nexthop via 10.81.0.1 dev tvm1 nexthop via 10.80.0.1 dev tvm0");
    Sh("ip -6 route replace default nexthop via fd80::1 dev tvm0 nexthop via fd81::1 dev tvm1");
    // The first hops are on different links for the two families, tvm1 for IPv4 and tvm0 for IPv6,
    // so a fixed preference for one link could not satisfy both checks. The routes are read
    // directly here, without waiting for the monitor.
    EXPECT_EQ(DefaultRouteInterface("tvmt", false).value_or(""), "tvm1") << Sh("ip route");
    EXPECT_EQ(DefaultRouteInterface("tvmt", true).value_or(""), "tvm0") << Sh("ip -6 route");
    EXPECT_FALSE((*monitor)->Close());
    (*tun)->Close();
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

}  // namespace
}  // namespace torvane::listener::tun::tun_test

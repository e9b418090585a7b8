/*
 * Checks the QUIC sniffer against the example of RFC 9001, against packets sealed by the test
 * helpers, and against datagrams captured from real clients. A wrapper around a do-nothing sender
 * is fed through Inspect, and Ended and Found tell the outcome; DoSniff has a test of its own for
 * applying the name. The peer tests start an installed program, record what it sends to a silent
 * loopback port, and replay that into fresh wrappers.
 */
#include "core/sniffer/quic.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/component/tls/crypto.h"
#include "core/constant/metadata.h"
#include "core/sniffer/hello_test_util.h"
#include "core/sniffer/initial_test_util.h"
#include "testing/command.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::sniffer::quic_test {
namespace {

using hellos::Bytes;
using namespace initials;

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The client Initial of RFC 9001 Appendix A.2: destination connection ID 8394c8f03e515708,
// packet number 2 in four bytes, and this CRYPTO frame (a ClientHello for example.com) padded
// to a 1200-byte datagram.
constexpr std::string_view kRfcDcid = "8394c8f03e515708";
// 06 is the CRYPTO type, 00 the offset and 40f1 the length, 241. The message header 010000ed then
// holds 237, which with its own 4 bytes makes the same 241.
constexpr std::string_view kRfcCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// The sender under the wrapper: counts what it is given.
class CountingSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  Error DoSniff(constant::Metadata&) override { return Error(); }
  void Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {}
  net::IP RestoreReadFrom(const net::IP& ip) override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
  bool closed = false;
};

// When applied is given, DoSniff writes the name through it, so the string must live until then.
std::shared_ptr<QuicPacketSender> NewWrapper(std::string* applied = nullptr) {
  return std::make_shared<QuicPacketSender>(
      std::make_shared<CountingSender>(),
      [applied](constant::Metadata& m, const std::string& host) {
        m.Host = host;
        if (applied) *applied = host;
      });
}

TEST(QuicSniffer, RfcClientInitial) {
  const Bytes dcid = Hex(kRfcDcid);
  const Keys k = ClientKeys(kV1, dcid);
  // The keys are compared first, so that a derivation error shows here and not as a puzzling
  // packet mismatch.
  EXPECT_EQ(ToHex(k.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(ToHex(k.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(ToHex(k.hp), "9f50449e04a0e810283a1e9933adedd2");

  const Bytes packet = SealInitial(kV1, dcid, 2, Hex(kRfcCrypto));
  ASSERT_EQ(packet.size(), 1200u);
  // The protected header and the sample of the appendix.
  EXPECT_EQ(ToHex(std::span(packet).first(22)), "c000000001088394c8f03e5157080000449e7b9aec34");
  // These 16 bytes follow 18 bytes of header and the 4-byte packet number. They are the input of
  // the header mask.
  EXPECT_EQ(ToHex(std::span(packet).subspan(22, 16)), "d1b1c98dd7689fb8ec11d242b123dc9b");

  auto w = NewWrapper();
  w->Inspect(packet);
  EXPECT_TRUE(w->Ended());
  EXPECT_EQ(w->Found().value_or("<none>"), "example.com");
}

TEST(QuicSniffer, HelloOverSeveralPacketsInAnyOrder) {
  const Bytes dcid = Hex("0011223344556677");
  // The padding makes the hello longer than the 1100 bytes of the first part, so that neither
  // packet is enough alone.
  const Bytes hello = hellos::ClientHello({.name = "split.test", .padding = 1500});
  const auto first = std::span<const uint8_t>(hello).first(1100);
  const auto second = std::span<const uint8_t>(hello).subspan(1100);
  for (uint32_t version : {kV1, kDraft29}) {
    for (bool swapped : {false, true}) {
      const Bytes a = SealInitial(version, dcid, 0, CryptoFrame(0, first), 1250);
      const Bytes b = SealInitial(version, dcid, 1, CryptoFrame(1100, second));
      auto w = NewWrapper();
      w->Inspect(swapped ? b : a);
      // Part a alone starts at 0 but is shorter than the length in its message header. Part b
      // alone starts at 1100 and leaves a gap in front.
      EXPECT_FALSE(w->Ended());
      // A Handshake packet in between is passed over.
      w->Inspect(SealInitial(version, dcid, 5, Bytes{0x01}, 200, 2));
      EXPECT_FALSE(w->Ended());
      w->Inspect(swapped ? a : b);
      EXPECT_TRUE(w->Ended());
      EXPECT_EQ(w->Found().value_or("<none>"), "split.test") << version << swapped;
    }
  }
}

TEST(QuicSniffer, UnusableDatagramsEndSniffing) {
  const Bytes dcid = Hex("0011223344556677");
  const Bytes hello = hellos::ClientHello({.name = "a.test"});
  Bytes shortHeader = SealInitial(kV1, dcid, 0, CryptoFrame(0, hello));
  // 0x43 keeps the 0x40 bit but clears 0x80, the long-header bit.
  shortHeader[0] = 0x43;
  Bytes version2 = SealInitial(kV1, dcid, 0, CryptoFrame(0, hello));
  // Bytes 1 to 4 are the version field. It is refused before keys are derived, so it does not
  // matter that the packet was sealed for version 1.
  version2[1] = 0x6b, version2[2] = 0x33, version2[3] = 0x43, version2[4] = 0xcf;
  Bytes damaged = SealInitial(kV1, dcid, 0, CryptoFrame(0, hello));
  // Byte 600 lies in the ciphertext, behind the 22-byte header; one flipped bit makes
  // authentication fail.
  damaged[600] ^= 1;
  Bytes tiny = SealInitial(kV1, dcid, 0, CryptoFrame(0, hello));
  // The packet number starts at 18, so 18 + 4 + 16 = 38 bytes would be needed.
  tiny.resize(30);
  // This packet decrypts properly and is refused only for its frame type, 0x08.
  Bytes streamFrame = {0x08, 0x00, 0x01, 0x61};
  struct Case {
    const char* what;
    Bytes datagram;
  };
  // Offset 16380 leaves 4 bytes of the 16 KiB stream buffer, too few for the hello. The 16400-byte
  // datagram has a length field of 16382, which still fits the two-byte varint, so it is its total
  // size that exceeds 16384.
  const std::vector<Case> cases = {
      {"short header", shortHeader},
      {"version 2", version2},
      {"damaged ciphertext", damaged},
      {"shorter than its packet number and sample", tiny},
      {"CRYPTO data past 16 KiB", SealInitial(kV1, dcid, 0, CryptoFrame(16380, hello))},
      {"a STREAM frame in an Initial", SealInitial(kV1, dcid, 0, streamFrame)},
      {"hello without a server name",
       SealInitial(kV1, dcid, 0, CryptoFrame(0, hellos::ClientHello({.withServerName = false})))},
      {"a datagram too large for the working buffer",
       SealInitial(kV1, dcid, 0, CryptoFrame(0, hello), 16400)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh wrapper, since ended sniffing stays ended and would hide the result
    // of the next datagram.
    auto w = NewWrapper();
    w->Inspect(c.datagram);
    EXPECT_TRUE(w->Ended()) << c.what;
    EXPECT_FALSE(w->Found()) << c.what;
  }
}

TEST(QuicSniffer, DoSniffAppliesTheNameOrGivesUp) {
  const Bytes dcid = Hex("0011223344556677");
  std::string applied;
  auto w = NewWrapper(&applied);
  w->Inspect(SealInitial(kV1, dcid, 0, CryptoFrame(0, hellos::ClientHello({.name = "do.test"}))));
  constant::Metadata m;
  // Inspect has already fired the signal, so this call does not wait. A false Error means success.
  EXPECT_FALSE(w->DoSniff(m));
  EXPECT_EQ(m.Host, "do.test");

  // A short header ends sniffing at once: DoSniff does not wait.
  auto ended = NewWrapper();
  ended->Inspect(Bytes{0x40, 1, 2, 3});
  const TimePoint start = Now();
  constant::Metadata m2;
  EXPECT_FALSE(ended->DoSniff(m2));
  // Far below the 3 s limit, so passing shows that the wait was cut short and did not time out.
  EXPECT_LT(Now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(m2.Host.empty());
}

// The first `want` datagrams a real QUIC client sends to a loopback port that never answers.
// command gets the port in place of PORT; it runs in a process group of its own, ended once the
// datagrams are in (or after 60 s: a browser starts slowly on a loaded machine).
std::vector<Bytes> CaptureInitials(const std::string& command, size_t want) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose a free one; getsockname then reads it
  // back for the command line.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // recv gives up after 200 ms, so that the loop notices its deadline even when nothing arrives.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = command;
  // Only the first PORT is replaced, and the command must contain one: replace throws when find
  // returns npos.
  line.replace(line.find("PORT"), 4, std::to_string(ntohs(addr.sin_port)));
  line += " >/dev/null 2>&1";
  const pid_t pid = fork();
  if (pid == 0) {
    // With a group of its own, the kill with the negative pid below reaches the shell and the
    // processes it started in that group.
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
    // Reached only if execl failed. _exit leaves without running the test process's exit handlers
    // in the child.
    _exit(127);
  }
  std::vector<Bytes> got;
  uint8_t buf[65536];
  const TimePoint until = After(std::chrono::seconds(60));
  while (Now() < until && got.size() < want) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A timeout gives -1 and the loop goes round again. At the deadline the result may be shorter
    // than want, so callers check its size.
    if (n > 0) got.emplace_back(buf, buf + n);
  }
  kill(-pid, SIGKILL);
  // Covers a child that has not yet reached setpgid, when its group does not exist and the first
  // kill finds nothing.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fd);
  return got;
}

// The wrapper after the datagrams in this order.
std::shared_ptr<QuicPacketSender> Sniffed(const std::vector<Bytes>& datagrams) {
  auto w = NewWrapper();
  for (const Bytes& d : datagrams) w->Inspect(d);
  return w;
}

bool Installed(const char* program) {
  return testing::Run(std::string("command -v ") + program + " >/dev/null").status == 0;
}

TEST(QuicSnifferPeer, GtlsclientInitials) {
  if (!Installed("gtlsclient"))
    TORVANE_SKIP_WITHOUT_PEER() << "gtlsclient (ngtcp2-client) is not installed";
  const std::string client = "gtlsclient -q --handshake-timeout=2s ";
  auto v1 = CaptureInitials(client + "localhost PORT", 1);
  ASSERT_EQ(v1.size(), 1u);
  // The name it dials is the server name it sends.
  EXPECT_EQ(Sniffed(v1)->Found().value_or("<none>"), "localhost");
  // Version 2 packets are not sniffed: sniffing ends at the first one, without a name.
  auto v2 = CaptureInitials(client + "-v v2draft localhost PORT", 1);
  ASSERT_EQ(v2.size(), 1u);
  auto w = Sniffed(v2);
  EXPECT_TRUE(w->Ended());
  EXPECT_FALSE(w->Found());
}

// Chromium's post-quantum key share makes its ClientHello span two Initial packets.
TEST(QuicSnifferPeer, ChromiumHelloOverTwoInitials) {
  if (!Installed("chromium")) TORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing::TempDir profile;
  // The resolver rule sends quic.test to the loopback port, and the forced origin makes Chromium
  // use QUIC without first learning that the host offers it.
  auto got = CaptureInitials(
      "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + profile.Path() +
          " --enable-quic --origin-to-force-quic-on=quic.test:443"
          " '--host-resolver-rules=MAP quic.test:443 127.0.0.1:PORT' https://quic.test/",
      2);
  ASSERT_EQ(got.size(), 2u);
  auto first = Sniffed({got[0]});
  EXPECT_FALSE(first->Ended()) << "the first Initial alone holds part of the hello";
  EXPECT_EQ(Sniffed(got)->Found().value_or("<none>"), "quic.test");
  EXPECT_EQ(Sniffed({got[1], got[0]})->Found().value_or("<none>"), "quic.test");
}

}  // namespace
}  // namespace torvane::sniffer::quic_test

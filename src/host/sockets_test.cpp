/*
 * Opens real sockets in the test process and checks that the text lists from host/sockets.h name
 * them as "address port pid" lines. Each expected line is built from the port the kernel gave the
 * socket and this process's pid, then searched for in the list. The sockets stay open in locals,
 * since a closed one would drop out of the next list. The IPv6 steps come last because GTEST_SKIP
 * leaves the test at that point.
 */
#include "host/sockets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"

namespace torvane::host::sockets_test {
namespace {

// Gives the offset of line where it begins a line of text, or npos. The expected strings end in
// "\n", so a match covers the whole line: pid 12 does not match a line for pid 123.
size_t LineAt(const std::string& text, const std::string& line) {
  if (text.rfind(line, 0) == 0) return 0;
  size_t at = text.find("\n" + line);
  return at == std::string::npos ? std::string::npos : at + 1;
}

TEST(SocketOwners, ListenersOfThisProcessInTableOrder) {
  auto tcp4 = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp4.ok());
  auto udp4 = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(udp4.ok());
  const int pid = static_cast<int>(::getpid());
  const std::string tcpLine =
      Format("127.0.0.1 %d %d\n", (*tcp4)->Address().AddrPort().Port(), pid);
  const std::string udpLine =
      Format("127.0.0.1 %d %d\n", (*udp4)->LocalAddr().AddrPort().Port(), pid);

  const std::string all = TorvaneGetProgressInfo();
  const size_t tcpAt = LineAt(all, tcpLine), udpAt = LineAt(all, udpLine);
  ASSERT_NE(tcpAt, std::string::npos) << all;
  ASSERT_NE(udpAt, std::string::npos) << all;
  EXPECT_LT(tcpAt, udpAt);
  EXPECT_NE(LineAt(GetTcpNetList(), tcpLine), std::string::npos);
  EXPECT_EQ(LineAt(GetTcpNetList(), udpLine), std::string::npos);
  EXPECT_NE(LineAt(GetUDpList(), udpLine), std::string::npos);
  EXPECT_EQ(all.back(), '\n');

  // An IPv6 wildcard listener shows as "::", after every IPv4 TCP line; read anew each call.
  auto tcp6 = net::Listen("tcp6", "[::]:0");
  if (!tcp6.ok()) GTEST_SKIP() << "no IPv6 here: " << tcp6.error().Text();
  const std::string v6Line = Format(":: %d %d\n", (*tcp6)->Address().AddrPort().Port(), pid);
  const std::string again = TorvaneGetProgressInfo();
  const size_t v6At = LineAt(again, v6Line);
  ASSERT_NE(v6At, std::string::npos) << again;
  EXPECT_LT(LineAt(again, tcpLine), v6At);
  // The text fetched before this listener existed must lack its line, which shows that the match
  // above comes from the new socket.
  EXPECT_EQ(LineAt(all, v6Line), std::string::npos);

  // An IPv4 client of a dual-stack listener: the accepted socket's local address is IPv4-mapped.
  auto dual = net::Listen("tcp", ":0");
  ASSERT_TRUE(dual.ok());
  const int dualPort = (*dual)->Address().AddrPort().Port();
  auto client = net::Dial(Background(), "tcp", Format("127.0.0.1:%d", dualPort));
  ASSERT_TRUE(client.ok());
  auto accepted = (*dual)->Accept();
  ASSERT_TRUE(accepted.ok());
  const std::string mapped = GetTcpNetList();
  EXPECT_NE(LineAt(mapped, Format("::ffff:127.0.0.1 %d %d\n", dualPort, pid)), std::string::npos)
      << mapped;
}

}  // namespace
}  // namespace torvane::host::sockets_test

/*
 * Reads SO_REUSEADDR back from a real UDP socket after setting it through a stub connection, then
 * tries a connection without a descriptor and a number that is not open.
 */
#include "core/common/sockopt/reuse.h"
#include "testing/stub_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvane::sockopt::reuse_test {
namespace {

class FdPacketConn final : public torvane::testing::StubPacketConn {
 public:
  explicit FdPacketConn(int fd) : fd_(fd) {}
  net::IoResult ReadFrom(std::span<uint8_t>, net::Addr&) override {
    return {0, errors::Unsupported};
  }
  net::IoResult WriteTo(std::span<const uint8_t>, const net::Addr&) override {
    return {0, errors::Unsupported};
  }
  int SystemFd() const override { return fd_; }

 private:
  int fd_;
};

TEST(UDPReuseaddr, SetsTheOptionOnSystemSocketsOnly) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  FdPacketConn pc(fd);
  // An Error tests true when it holds a failure, so false here means success.
  ASSERT_FALSE(UDPReuseaddr(pc));
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  EXPECT_EQ(v, 1);
  close(fd);

  // With -1 for a descriptor the call must do nothing and report no error.
  FdPacketConn none(-1);
  EXPECT_FALSE(UDPReuseaddr(none));
  EXPECT_TRUE(RawConnReuseaddr(12345));  // not a descriptor: the system error comes back
}

}  // namespace
}  // namespace torvane::sockopt::reuse_test

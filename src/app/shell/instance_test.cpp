#include "app/shell/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "testing/wait.h"

namespace torvane::app::shell::instance_test {
namespace {

std::string UniqueName(const char* what) {
  return InstanceSocketName(getuid(), std::string("test-") + what + "-" + std::to_string(getpid()));
}

TEST(LaunchMessage, RoundTripsArgumentsAndFolder) {
  for (const Launch& l : {Launch{}, Launch{{"tasksch"}, "/home/u"},
                          Launch{{"", "a b", std::string("\0x", 2), "\xff\xfe"}, ""}}) {
    auto back = DecodeLaunch(EncodeLaunch(l));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, l);
  }
}

// Every damaged form is refused with an error, never read past its end.
TEST(LaunchMessage, RefusesDamagedMessages) {
  std::string good = EncodeLaunch({{"one", "two"}, "/w"});
  std::string huge_count = "TWL1" + std::string("\xff\xff\xff\xff", 4);
  std::string long_arg = "TWL1" + std::string("\0\0\0\1\x7f\xff\xff\xff", 8) + "abc";
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "not a launch message"},
      {"TWL2" + good.substr(4), "not a launch message"},
      {good.substr(0, good.size() - 1), "truncated"},
      {good + "x", "trailing"},
      {huge_count, "too many arguments"},
      {long_arg, "truncated"},
      {"TWL1", "truncated"},
      {std::string(kMaxLaunchMessage + 1, 'x'), "too long"},
  };
  for (const auto& c : cases) {
    auto r = DecodeLaunch(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

TEST(InstanceLock, SecondLaunchHandsOverToTheFirst) {
  std::string name = UniqueName("handover");
  std::mutex mu;  // the handler's state outlives the lock that calls it
  std::vector<Launch> got;
  std::unique_ptr<InstanceLock> first;
  auto a = InstanceLock::Acquire(name, {{"first"}, "/"}, &first);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_EQ(*a, InstanceLock::Outcome::kAcquired);
  first->Serve([&](Launch l) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
  });

  std::unique_ptr<InstanceLock> second;
  auto b = InstanceLock::Acquire(name, {{"--open", "x"}, "/tmp"}, &second);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(*b, InstanceLock::Outcome::kHandedOver);
  EXPECT_EQ(second, nullptr);
  // The launch is acknowledged before the handler runs, so a slow handler keeps no one waiting.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Launch{{"--open", "x"}, "/tmp"}));
}

// A restart gives the name up before the new process starts: that process becomes the
// instance instead of handing itself to the dying one. Retake serves again.
TEST(InstanceLock, ReleaseLetsTheNextLaunchTakeTheLock) {
  std::string name = UniqueName("release");
  std::atomic<int> handed{0};
  std::unique_ptr<InstanceLock> first;
  ASSERT_TRUE(InstanceLock::Acquire(name, {}, &first).ok());
  first->Serve([&](Launch) { handed++; });
  first->Release();
  std::unique_ptr<InstanceLock> next;
  auto r = InstanceLock::Acquire(name, {}, &next);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, InstanceLock::Outcome::kAcquired);
  EXPECT_FALSE(first->Retake().ok());  // the new holder has it
  next.reset();
  EXPECT_FALSE(static_cast<bool>(first->Retake()));
  std::unique_ptr<InstanceLock> third;
  auto t = InstanceLock::Acquire(name, {{"again"}, ""}, &third);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, InstanceLock::Outcome::kHandedOver);
  EXPECT_TRUE(testing::Eventually([&] { return handed.load() == 1; }));
}

int ConnectRaw(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Hostile peers: garbage, an oversized stream, a peer that sends nothing, and (as root) a
// well-formed hand-over from another user. None reaches the handler; a real one still does.
TEST(InstanceLock, ForgedAndMalformedHandOversAreRefused) {
  std::string name = UniqueName("hostile");
  std::atomic<int> handled{0};
  std::unique_ptr<InstanceLock> lock;
  ASSERT_TRUE(InstanceLock::Acquire(name, {}, &lock).ok());
  lock->Serve([&](Launch) { handled++; });

  int expected_refusals = 0;
  for (const std::string& bytes :
       {std::string("hello"), std::string(kMaxLaunchMessage + 10, 'A')}) {
    int fd = ConnectRaw(name);
    ASSERT_GE(fd, 0);
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
    shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_LE(recv(fd, &ack, 1, 0), 0);  // no acknowledgement
    close(fd);
    expected_refusals++;
  }
  ASSERT_TRUE(testing::Eventually([&] { return lock->refused() == expected_refusals; }));

  if (geteuid() == 0) {
    pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int fd = ConnectRaw(name);
      if (fd < 0) _exit(4);
      std::string msg = EncodeLaunch({{"forged"}, "/"});
      // The server may close on us before the message is out: that is the refusal too.
      if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) _exit(0);
      shutdown(fd, SHUT_WR);
      char ack = 0;
      _exit(recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expected_refusals++;
    ASSERT_TRUE(testing::Eventually([&] { return lock->refused() == expected_refusals; }));
  }
  EXPECT_EQ(handled.load(), 0);
  std::unique_ptr<InstanceLock> second;
  auto r = InstanceLock::Acquire(name, {{"real"}, ""}, &second);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, InstanceLock::Outcome::kHandedOver);
  EXPECT_TRUE(testing::Eventually([&] { return handled.load() == 1; }));
}

TEST(InstanceLock, NamesSeparateUsersAndKeys) {
  EXPECT_NE(InstanceSocketName(1000, "tarnwell"), InstanceSocketName(1001, "tarnwell"));
  EXPECT_NE(InstanceSocketName(1000, "tarnwell"), InstanceSocketName(1000, "other"));
  EXPECT_LE(InstanceSocketName(1000, std::string(500, 'k')).size(), 107u);
}

}  // namespace
}  // namespace torvane::app::shell::instance_test

/*
 * Runs the callback wrappers over a fake connection that counts writes and closes and fails its
 * writes on demand. Each test keeps hold of the fake, so it can compare what the wrapper returned
 * with what reached the connection below. The callbacks write into local variables, which shows
 * how often they ran and with which error.
 */
#include "core/component/callbackconn/callbackconn.h"

#include <gtest/gtest.h>

namespace torvane::callbackconn::callbackconn_test {
namespace {

// An outbound connection that records writes and closes.
class FakeConn final : public constant::Conn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
  net::IoResult Write(std::span<const uint8_t> p) override {
    ++writes;
    // With fail unset a write of 3 bytes gives {3, no error}; with it set, {0, fail}.
    return {fail ? 0 : p.size(), fail};
  }
  Error ReadBuffer(buf::Buffer&) override { return errors::Unsupported; }
  Error WriteBuffer(buf::Buffer&) override {
    ++writes;
    return fail;
  }
  Error Close() override {
    ++closes;
    // The second Close answers differently from the first, so a wrapper that kept and repeated its
    // first result would be noticed.
    return closes > 1 ? errors::NetClosing : Error();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"A"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return "1.2.3.4:80"; }

  Error fail;
  int writes = 0;
  int closes = 0;
};

TEST(FirstWriteCallBack, ReportsFirstWriteOnce) {
  auto inner = std::make_shared<FakeConn>();
  inner->fail = Error::New("broken pipe");
  int calls = 0;
  Error got;
  auto conn = NewFirstWriteCallBackConn(inner, [&](Error err) {
    ++calls;
    got = err;
  });
  // The write side must not be bypassed yet, or the callback would miss the first write.
  EXPECT_FALSE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->ReaderReplaceable());
  const uint8_t data[] = {1, 2, 3};
  auto r = conn->Write(data);
  EXPECT_EQ(r.err, inner->fail);  // the wrapped result, unchanged
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, inner->fail);
  EXPECT_TRUE(conn->WriterReplaceable());

  // A second write with another outcome: it reaches the connection, but calls stays at 1.
  inner->fail = Error();
  EXPECT_EQ(conn->Write(data).n, 3u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inner->writes, 2);
  EXPECT_EQ(conn->Upstream(), inner);
  EXPECT_EQ(conn->Chains().String(), "A");
  EXPECT_EQ(conn->RemoteDestination(), "1.2.3.4:80");
}

TEST(FirstWriteCallBack, SuccessfulFirstWriteReportsNoError) {
  auto inner = std::make_shared<FakeConn>();
  // Starts as an error, so ok() below holds only if the callback ran.
  Error got = Error::New("unset");
  auto conn = NewFirstWriteCallBackConn(inner, [&](Error err) { got = err; });
  const uint8_t data[] = {1};
  conn->Write(data);
  EXPECT_TRUE(got.ok());
}

TEST(CloseCallback, RunsOnceClosesEveryTime) {
  auto inner = std::make_shared<FakeConn>();
  int runs = 0;
  auto conn = NewCloseCallbackConn(inner, [&] { ++runs; });
  EXPECT_TRUE(conn->ReaderReplaceable() && conn->WriterReplaceable());
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_EQ(conn->Close(), errors::NetClosing);  // whatever the wrapped connection says
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace torvane::callbackconn::callbackconn_test

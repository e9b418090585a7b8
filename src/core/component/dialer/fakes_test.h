/*
 * Lets tests decide what lookups and connects do without touching a network. A test passes a
 * FakeResolver and a ScriptedDialer as dial options; the dialing code takes its addresses from the
 * first and calls DialContext on the second for each address it tries. A scripted dial logs
 * itself, may block on its script's signal, then returns an error or a FakeConn, which the test
 * can fetch by address to see whether it was closed. Dials may run on several threads while the
 * test polls, so one mutex guards the dialer's scripts, log and connections. The Plain wrappers
 * stand apart and forward to real sockets.
 */
#pragma once
// Test doubles shared by the dialing tests: a resolver with fixed answers, a scripted low-level
// dialer, and outbound connection wrappers over plain sockets.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/packet/packet.h"
#include "core/common/runtime/signal.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/adapters.h"
#include "testing/stub_conn.h"

namespace torvane::testing {

class FakeResolver final : public resolver::Resolver {
 public:
  // By default a lookup succeeds with no addresses. Assigning an Error makes each lookup fail with
  // it. The host name and the family asked for do not filter the answer, so a test must list
  // addresses that suit its network.
  Result<resolver::IPList> answer = resolver::IPList{};
  // Appended under mu, but tests read it without the lock, so only after the dial call has
  // returned.
  std::vector<std::string> asked;  // "ip", "ip4" or "ip6" per lookup
  std::mutex mu;

  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Result<resolver::IPList> LookupIP(const ContextPtr&, std::string_view) override {
    return Record("ip");
  }
  Result<resolver::IPList> LookupIPv4(const ContextPtr&, std::string_view) override {
    return Record("ip4");
  }
  Result<resolver::IPList> LookupIPv6(const ContextPtr&, std::string_view) override {
    return Record("ip6");
  }
  void ResetConnection() override {}
  Result<std::vector<uint8_t>> ResolveECH(const ContextPtr&, std::string_view) override {
    return errors::Unsupported;
  }

  // Each string must be a valid IP literal, as the parse result is used unchecked. The order is
  // kept and is the order in which a serial dial tries the addresses.
  static std::shared_ptr<FakeResolver> With(std::initializer_list<const char*> ips) {
    auto r = std::make_shared<FakeResolver>();
    resolver::IPList list;
    for (const char* s : ips) list.push_back(*net::IP::Parse(s));
    r->answer = list;
    return r;
  }

 private:
  Result<resolver::IPList> Record(const char* kind) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(kind);
    return answer;
  }
};

// A connection that only records its address and whether it was closed.
class FakeConn final : public torvane::testing::StubConn {
 public:
  explicit FakeConn(std::string address) : address_(std::move(address)) {}
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    // Marks the close for both WaitClosed, which suits a close made on another thread, and
    // IsClosed, which looks once without waiting.
    closed_->Fire();
    return {};
  }
  net::Addr RemoteAddr() const override { return net::Addr("tcp", address_); }

  const std::string& Address() const { return address_; }
  bool WaitClosed(Duration d = seconds(5)) { return closed_->WaitFor(d); }
  bool IsClosed() const { return closed_->Fired(); }

 private:
  std::string address_;
  std::shared_ptr<Signal> closed_ = std::make_shared<Signal>();
};

// A low-level dialer whose outcome per address the test scripts: succeed or fail, at once or
// when the test releases it.
class ScriptedDialer final : public dialer::NetDialer {
 public:
  struct Script {
    // An address that was never scripted gets these defaults and so connects at once.
    bool ok = true;
    std::shared_ptr<Signal> release;  // null: answer at once
  };

  // Replaces the whole script, with a new signal when held. A dial already waiting keeps the
  // signal it copied, so Release after a second Set no longer reaches it.
  void Set(const std::string& address, bool ok, bool held = false) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[address] = Script{ok, held ? std::make_shared<Signal>() : nullptr};
  }
  void Release(const std::string& address) {
    std::shared_ptr<Signal> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s = scripts_[address].release;
    }
    // Null for an address that is not held, which makes the release do nothing. The signal fires
    // outside the lock because the woken dial takes the same mutex to record its connection.
    if (s) s->Fire();
  }
  // Waits until n dials have started.
  bool WaitStarted(size_t n, Duration d = seconds(5)) {
    // Polls every millisecond up to the deadline. n counts from the start of the test, not from
    // the previous wait.
    TimePoint until = After(d);
    while (Started() < n) {
      if (Now() > until) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  size_t Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return dialed_.size();
  }
  std::vector<std::string> Dialed() {
    std::lock_guard<std::mutex> lock(mu_);
    return dialed_;
  }
  // Null until a dial to the address has succeeded; a later success replaces the earlier
  // connection.
  std::shared_ptr<FakeConn> ConnFor(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_[address];
  }
  std::string LastNetwork() {
    std::lock_guard<std::mutex> lock(mu_);
    return network_;
  }

  Result<net::ConnPtr> DialContext(const ContextPtr&, std::string_view network,
                                   std::string_view address) override {
    Script s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Logged before any wait, so that WaitStarted also counts dials that hang.
      dialed_.emplace_back(address);
      network_ = std::string(network);
      // The script is copied so that the lock can go before the wait. Waiting with it held would
      // block Release, and the dial would never end.
      s = scripts_[std::string(address)];
    }
    // The context is ignored: cancelling it does not end a held dial, only Release does.
    if (s.release) s.release->Wait();
    if (!s.ok) return Error::New("refused " + std::string(address));
    auto c = std::make_shared<FakeConn>(std::string(address));
    std::lock_guard<std::mutex> lock(mu_);
    conns_[std::string(address)] = c;
    return net::ConnPtr(c);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::shared_ptr<FakeConn>> conns_;
  std::vector<std::string> dialed_;
  std::string network_;
};

// Outbound connection wrappers over plain sockets, as the direct outbound makes them.
class PlainConn final : public constant::Conn {
 public:
  explicit PlainConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  // The buffer calls are not offered, so code under test has to use the span versions of Read and
  // Write.
  Error ReadBuffer(buf::Buffer&) override { return errors::Unsupported; }
  Error WriteBuffer(buf::Buffer&) override { return errors::Unsupported; }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return c_->RemoteAddr().String(); }

 private:
  net::ConnPtr c_;
};

class PlainPacketConn : public constant::PacketConn {
 public:
  explicit PlainPacketConn(net::PacketConnPtr pc)
      : pc_(net::packet::NewEnhancePacketConn(std::move(pc))) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return pc_->ReadFrom(p, from);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    return pc_->WriteTo(p, to);
  }
  net::packet::WaitReadResult WaitReadFrom() override { return pc_->WaitReadFrom(); }
  // Reports success and leaves the metadata as it was, so a destination given by name stays
  // unresolved.
  Error ResolveUDP(const ContextPtr&, constant::Metadata&) override { return {}; }
  Error Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  net::packet::EnhancePacketConnPtr pc_;
};

}  // namespace torvane::testing

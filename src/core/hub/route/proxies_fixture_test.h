#pragma once
// Test fixtures of the proxy, group, provider and rule routes: an API server on a loopback
// port with curl as the client, small adapters, a selectable group and providers that stand in
// for the real ones, and the process-wide tunnel's tables emptied again after each test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/json.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/signal.h"
#include "core/common/utils/ranges.h"
#include "core/hub/route/server.h"
#include "core/tunnel/tunnel.h"
#include "testing/command.h"

namespace torvane::hub::route::testing {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  Json json() const {
    auto j = ParseJson(body);
    return j.ok() ? *j : Json();
  }
};

using torvane::testing::RunOutput;

inline Reply ParseReply(std::string raw) {
  Reply r;
  while (raw.starts_with("HTTP/1.1 100 ")) raw.erase(0, raw.find("\r\n\r\n") + 4);
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
  return r;
}

// A plain adapter of the given kind that dials nothing.
class PlainAdapter final : public adapter::outbound::Base {
 public:
  PlainAdapter(std::string name, constant::AdapterType type)
      : Base(Options(std::move(name), type)) {}
  static adapter::outbound::BaseOption Options(std::string name, constant::AdapterType type) {
    adapter::outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    return o;
  }
};

inline constant::ProxyPtr Plain(std::string name,
                                constant::AdapterType type = constant::AdapterType::Http) {
  return adapter::NewProxy(std::make_shared<PlainAdapter>(std::move(name), type));
}

// A group over a fixed member list: the selection follows Set, a fixed choice follows ForceSet,
// and the group test runs every member's own test.
class FakeGroup final : public adapter::outbound::Base,
                        public adapter::outboundgroup::ProxyGroup,
                        public adapter::outboundgroup::SelectAble {
 public:
  FakeGroup(std::string name, constant::AdapterType type, std::vector<constant::ProxyPtr> members)
      : Base(PlainAdapter::Options(std::move(name), type)), members_(std::move(members)) {
    if (!members_.empty()) selected_ = members_[0]->Name();
  }

  Json MarshalJSON() const override {
    Json j = Base::MarshalJSON();
    j["now"] = Now();
    Json all = Json::array();
    for (const auto& m : members_) all.push_back(m->Name());
    j["all"] = all;
    j["fixed"] = Fixed();
    return j;
  }

  bool Hidden() const override { return false; }
  std::string Icon() const override { return ""; }
  std::string Now() const override {
    std::lock_guard lk(mu_);
    return fixed_.empty() ? selected_ : fixed_;
  }
  std::vector<constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return members_; }
  void Touch() override {}
  Result<std::map<std::string, uint16_t>> URLTest(
      const ContextPtr& ctx, std::string_view url,
      const utils::IntRanges<uint16_t>& expected) override {
    std::map<std::string, uint16_t> out;
    for (const auto& m : members_) {
      auto d = m->URLTest(ctx, url, expected);
      if (d.ok()) out[m->Name()] = *d;
    }
    tested->Fire();
    if (out.empty()) return Error::New("get delay: all proxies timeout");
    return out;
  }

  Error Set(std::string_view name) override {
    for (const auto& m : members_) {
      if (m->Name() == name) {
        std::lock_guard lk(mu_);
        selected_ = std::string(name);
        return Error();
      }
    }
    return Error::New("proxy not exist");
  }
  void ForceSet(std::string_view name) override {
    std::lock_guard lk(mu_);
    fixed_ = std::string(name);
  }
  std::string Fixed() const {
    std::lock_guard lk(mu_);
    return fixed_;
  }
  // Fires when a group test has finished.
  std::shared_ptr<Signal> tested = std::make_shared<Signal>();

 private:
  std::vector<constant::ProxyPtr> members_;
  mutable std::mutex mu_;
  std::string selected_;
  std::string fixed_;
};

// A provider over a fixed list that counts its health checks and updates.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  void HealthCheck() override { ++health_checks; }
  std::string HealthCheckURL() const override { return "https://check.example/generate_204"; }
  Error Initial() override { return Error(); }
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string_view, const utils::IntRanges<uint16_t>&,
                               std::string_view, uint64_t) override {}
  void Touch() override {}
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Error Update() override {
    ++updates;
    std::lock_guard lk(mu_);
    return update_error_;
  }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::HTTP;
  }
  uint32_t Version() const override { return 1; }

  // What the next updates answer. Guarded: the server's tasks read it, and the order that the
  // HTTP exchange gives is not one the thread sanitizer can see.
  void SetUpdateError(Error e) {
    std::lock_guard lk(mu_);
    update_error_ = std::move(e);
  }

  std::atomic<int> health_checks{0};
  std::atomic<int> updates{0};

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::mutex mu_;
  Error update_error_;
};

class FakeRuleProvider final : public constant::provider::RuleProvider {
 public:
  explicit FakeRuleProvider(std::string name) : name_(std::move(name)) {}
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::Domain;
  }
  int64_t Count() const override { return 3; }
  Error Initial() override { return Error(); }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::string Name() const override { return name_; }
  std::any Strategy() const override { return {}; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  Error Update() override {
    ++updates;
    std::lock_guard lk(mu_);
    return update_error_;
  }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::File;
  }

  void SetUpdateError(Error e) {
    std::lock_guard lk(mu_);
    update_error_ = std::move(e);
  }

  std::atomic<int> updates{0};

 private:
  std::string name_;
  std::mutex mu_;
  Error update_error_;
};

// An API server over the process-wide tunnel; the tunnel's tables are emptied when the test
// ends.
class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterOptions o;
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    server_ = std::make_unique<ApiServer>(*l, NewRouter(o).AsHandler(), "");
    base_ = "http://" + server_->Address().String();
  }
  void TearDown() override {
    server_.reset();
    tunnel::Default()->UpdateProxies({}, {});
    tunnel::Default()->UpdateRules({}, {}, nullptr, {});
  }

  Reply Curl(const std::string& args, const std::string& path) {
    return ParseReply(RunOutput("curl -s -i --max-time 10 " + args + " '" + base_ + path + "'"));
  }

  std::unique_ptr<ApiServer> server_;
  std::string base_;
};

}  // namespace torvane::hub::route::testing

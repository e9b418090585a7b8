/*
 * Answers register and map requests over loopback HTTP from a serving thread, sharing its state
 * with the test's thread under one mutex. A register request creates or updates a record by node
 * key and decides on authorization; a map request may first wait for a version newer than the
 * node's. AddPeer and Approve change the state, raise the version and fire the signal those
 * requests wait on.
 */
#pragma once
// A coordination service for the tests: it speaks the protocol of control.h on a loopback port,
// hands out 100.64.0.N and fd7a:115c:a1e0::N, authorizes nodes that bring its auth key (others
// wait for Approve), and serves a map of the peers the test adds (wireguard-go nodes) to every
// authorized node. It records what the nodes said of themselves.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/http/server/server.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/component/tailnet/control.h"

namespace torvane::tailnet::testing {

class StandIn {
 public:
  struct Node {
    std::string key, hostname, app, authKey;
    bool ephemeral = false;
    bool authorized = false;
    // Zero means no number yet; Serve hands out numbers from 2 up.
    int n = 0;
  };

  explicit StandIn(std::string authKey = "tskey-test")
      : authKey_(std::move(authKey)),
        server_([this](httpserver::Request& r, httpserver::ResponseWriter& w) { Serve(r, w); }) {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    // If listening fails, url_ stays empty and no thread starts, which is why the destructor tests
    // joinable.
    if (!ln.ok()) return;
    url_ = "http://" + (*ln)->Address().String();
    serving_ = std::thread([this, l = *ln] { server_.Serve(l); });
  }
  ~StandIn() {
    // Close has to come first, because the join waits for Serve to return.
    server_.Close();
    if (serving_.joinable()) serving_.join();
  }

  const std::string& URL() const { return url_; }
  // A peer of every node's map; the map's version moves on.
  void AddPeer(const control::MapPeer& p) {
    std::lock_guard lk(mu_);
    peers_.push_back(p);
    BumpLocked();
  }
  // Authorizes the node registered under that host name.
  void Approve(const std::string& hostname) {
    std::lock_guard lk(mu_);
    for (auto& [k, n] : nodes_)
      if (n.hostname == hostname) n.authorized = true;
    BumpLocked();
  }
  // Register requests answered, of every node.
  int Registrations() const {
    std::lock_guard lk(mu_);
    return registrations_;
  }
  std::vector<Node> Nodes() const {
    std::lock_guard lk(mu_);
    std::vector<Node> out;
    for (const auto& [k, n] : nodes_) out.push_back(n);
    return out;
  }
  // The addresses handed to the n-th node.
  static std::string Addr4(int n) { return Format("100.64.0.%d", n); }
  static std::string Addr6(int n) { return Format("fd7a:115c:a1e0::%d", n); }
  std::string Domain() const { return "ts.test"; }

 private:
  // Needs mu_ held. The new signal is in place before the old one fires, so a request that comes
  // after the change waits on the new one; waiting requests hold their own reference to the old.
  void BumpLocked() {
    ++version_;
    auto old = std::move(changed_);
    changed_ = std::make_shared<Signal>();
    old->Fire();
  }

  static void Reply(httpserver::ResponseWriter& w, int status, const nlohmann::json& j) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(DumpJson(j, false));
  }

  void Serve(httpserver::Request& r, httpserver::ResponseWriter& w) {
    auto body = r.BodyText();
    auto j = body.ok() ? ParseJson(*body) : Result<Json>(body.error());
    if (r.method != "POST" || !j.ok() || !j->is_object() || !(*j)["node_key"].is_string())
      return Reply(w, 400, {{"error", "bad request"}});
    const std::string key = (*j)["node_key"].get<std::string>();
    if (r.path == control::kRegisterPath) {
      std::lock_guard lk(mu_);
      ++registrations_;
      Node& n = nodes_[key];
      // The lookup above has already inserted the node, so the first one sees size 1 and gets 2,
      // the second gets 3. A node that registers again keeps its number, and so its addresses.
      if (n.n == 0) n.n = static_cast<int>(nodes_.size()) + 1;
      n.key = key;
      n.hostname = (*j)["hostname"].get<std::string>();
      n.authKey = (*j)["auth_key"].get<std::string>();
      n.ephemeral = (*j)["ephemeral"].get<bool>();
      n.app = (*j)["hostinfo"]["app"].get<std::string>();
      // A wrong key is refused after the record is filled, so Nodes still shows the attempt.
      if (!n.authKey.empty() && n.authKey != authKey_)
        return Reply(w, 403, {{"error", "invalid auth key"}});
      // Nothing sets this back to false, so an approved node stays authorized when it registers
      // again without a key.
      if (n.authKey == authKey_) n.authorized = true;
      return Reply(w, 200,
                   {{"protocol", control::kProtocol},
                    {"authorized", n.authorized},
                    {"auth_url", Format("%s/login/%d", url_, n.n)}});
    }
    if (r.path != control::kMapPath) return Reply(w, 404, {{"error", "not found"}});
    const uint64_t have = (*j)["version"].get<uint64_t>();
    const int wait = (*j)["wait"].get<int>();
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(mu_);
      if (!nodes_.contains(key)) return Reply(w, 403, {{"error", "unknown node"}});
      // Signal and version are read under one lock, so a bump after the unlock fires this very
      // signal. With have 1 and version_ 1 the request waits; with have 0 it is answered at once.
      changed = changed_;
      if (have < version_) changed = nullptr;
    }
    // mu_ is free during the wait, or AddPeer and Approve could not make the change waited for. A
    // change, the timeout and a cancelled request all go on below with the state as it is then.
    if (changed) Select().Done(changed).Done(r.ctx->Done()).Until(After(seconds(wait))).Run();
    std::lock_guard lk(mu_);
    const Node& n = nodes_[key];
    nlohmann::json m = {
        {"protocol", control::kProtocol}, {"version", version_}, {"authorized", n.authorized}};
    if (!n.authorized) {
      m["auth_url"] = Format("%s/login/%d", url_, n.n);
      return Reply(w, 200, m);
    }
    m["domain"] = Domain();
    m["node"] = {{"name", n.hostname}, {"addresses", {Addr4(n.n) + "/32", Addr6(n.n) + "/128"}}};
    nlohmann::json peers = nlohmann::json::array();
    for (const control::MapPeer& p : peers_) {
      nlohmann::json a = nlohmann::json::array(), rt = nlohmann::json::array();
      for (const auto& x : p.Addresses) a.push_back(x.String());
      for (const auto& x : p.Routes) rt.push_back(x.String());
      peers.push_back({{"name", p.Name},
                       {"key", p.Key},
                       {"endpoint", p.Endpoint},
                       {"addresses", a},
                       {"routes", rt},
                       {"exit_node", p.ExitNode}});
    }
    m["peers"] = peers;
    Reply(w, 200, m);
  }

  std::string authKey_;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::vector<control::MapPeer> peers_;
  uint64_t version_ = 1;
  int registrations_ = 0;
  std::shared_ptr<Signal> changed_ = std::make_shared<Signal>();
  std::string url_;
  // Declared after the state its handler uses, so it is destroyed before that state.
  httpserver::Server server_;
  std::thread serving_;
};

}  // namespace torvane::tailnet::testing

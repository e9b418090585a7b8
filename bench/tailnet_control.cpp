// The coordination service of our tests as a process, for bench/wireguard.sh's Tailscale rows
// (no packaged service speaks the node's coordination protocol):
//   bench_tailnet_control AUTH-KEY PEER...
// PEER is NAME,KEY,ENDPOINT,PREFIX[,PREFIX...]: a WireGuard node (standard Base64 public key,
// "ip:port" of its socket, its addresses) in every node's map. Nodes that bring AUTH-KEY are
// authorized; the first one gets 100.64.0.2 and fd7a:115c:a1e0::2. Listens on a loopback port
// and prints "listening URL" once up; runs until SIGTERM or SIGINT.

#include <cstdio>
#include <sstream>
#include <string>

#include "core/common/net/addr.h"
#include "core/component/tailnet/standin_test.h"
#include "stop_signals.h"

namespace tailnet = torvane::tailnet;

namespace {

// NAME,KEY,ENDPOINT,PREFIX[,PREFIX...]; an error text when the word is not one.
std::string ParsePeer(const std::string& word, tailnet::control::MapPeer& p) {
  std::vector<std::string> parts;
  std::stringstream in(word);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.size() < 4) return "want NAME,KEY,ENDPOINT,PREFIX[,PREFIX...]";
  p.Name = parts[0];
  p.Key = parts[1];
  p.Endpoint = parts[2];
  for (size_t i = 3; i < parts.size(); ++i) {
    auto prefix = torvane::net::Prefix::Parse(parts[i]);
    if (!prefix.ok()) return "bad prefix " + parts[i];
    p.Addresses.push_back(*prefix);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s AUTH-KEY NAME,KEY,ENDPOINT,PREFIX[,PREFIX...]...\n", argv[0]);
    return 2;
  }
  bench::StopSignals stop;

  std::vector<tailnet::control::MapPeer> peers(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    if (std::string why = ParsePeer(argv[i], peers[static_cast<size_t>(i - 2)]); !why.empty()) {
      std::fprintf(stderr, "peer %s: %s\n", argv[i], why.c_str());
      return 2;
    }
  }
  tailnet::testing::StandIn service(argv[1]);
  if (service.URL().empty()) {
    std::fprintf(stderr, "could not listen on a loopback port\n");
    return 1;
  }
  for (const auto& p : peers) service.AddPeer(p);
  std::printf("listening %s\n", service.URL().c_str());
  std::fflush(stdout);
  stop.Wait();
  return 0;
}

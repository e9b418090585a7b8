#pragma once
// A dnsmasq started by a test on a loopback port (UDP and TCP), answering from its own
// --address and record options only, logging the queries it receives. Start it with the default
// Proto::TCP: dnsmasq binds the UDP socket first and exits when the TCP one then fails, so only
// its TCP listener shows that it is up.
#include <string>
#include <vector>

#include "testing/peer.h"

namespace torvane::dns::testing {

inline std::string BigTxt() {
  std::string s;
  for (int i = 0; i < 6; ++i) s += ",\"" + std::string(100, static_cast<char>('a' + i)) + "\"";
  return s;
}

inline torvane::testing::Peer::Command Dnsmasq(const torvane::testing::Peer& peer,
                                               std::vector<std::string> extra = {}, int ttl = 60) {
  std::string log = peer.Dir().Path() + "/queries.log";
  return [log, extra, ttl](uint16_t port) {
    std::vector<std::string> argv = {"dnsmasq",
                                     "--no-daemon",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port),
                                     "--log-queries",
                                     "--log-facility=" + log,
                                     "--local-ttl=" + std::to_string(ttl),
                                     "--address=/a.test/1.2.3.4",
                                     "--address=/a.test/2001:db8::5",
                                     "--txt-record=big.test" + BigTxt()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
}

// How many queries for name dnsmasq logged.
inline int QueriesFor(const torvane::testing::Peer& peer, const std::string& name) {
  std::string log = peer.Dir().Read("queries.log");
  int n = 0;
  for (size_t pos = 0; (pos = log.find("query[", pos)) != std::string::npos; ++pos) {
    size_t eol = log.find('\n', pos);
    if (log.substr(pos, eol - pos).find(" " + name + " ") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace torvane::dns::testing

#pragma once
// Cryptokey routing: the allowed IPs of every peer in one binary trie per address family. A
// packet to send goes to the peer of the longest prefix holding its destination; a packet
// received is taken only when the longest prefix holding its source belongs to its sender.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/common/net/addr.h"

namespace torvane::transport::wireguard {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Routes prefix (masked) to peer, replacing whatever peer held that exact prefix.
  void Insert(const net::Prefix& prefix, Peer* peer);
  // Removes every prefix of peer.
  void RemovePeer(const Peer* peer);
  // The peer of the longest prefix holding the address (4 or 16 bytes); null when none.
  Peer* Lookup(std::span<const uint8_t> address) const;
  // Every prefix of peer, IPv4 first, in address order.
  std::vector<net::Prefix> PrefixesOf(const Peer* peer) const;

 private:
  struct Node;
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace torvane::transport::wireguard

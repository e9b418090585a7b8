/*
 * Walks address bits, highest first, from the root of the trie for the address's family. Insert
 * makes the nodes along a prefix and marks the last one, Lookup follows an address down and keeps
 * the deepest mark, and RemovePeer and PrefixesOf visit both tries whole. Nothing here locks, so
 * callers must keep changes apart from lookups.
 */
#include "core/transport/wireguard/allowed_ips.h"

#include <algorithm>
#include <array>

namespace torvane::transport::wireguard {

// A node's depth is its prefix length; a null peer marks a mere step towards longer prefixes. The
// peer is not owned.
struct AllowedIPs::Node {
  std::array<std::unique_ptr<Node>, 2> child;
  Peer* peer = nullptr;
};

namespace {

int Bit(std::span<const uint8_t> a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

AllowedIPs::AllowedIPs() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const net::Prefix& prefix, Peer* peer) {
  net::IP ip = prefix.Addr();
  int bits = prefix.Bits();
  if (ip.Is4In6()) {
    ip = ip.Unmap();
    bits = std::max(0, bits - 96);
  }
  const net::Prefix p = net::Prefix(ip, bits).Masked();
  std::span<const uint8_t> a = p.Addr().Bytes();
  Node* n = p.Addr().Is4() ? v4_.get() : v6_.get();
  for (int i = 0; i < p.Bits(); ++i) {
    auto& c = n->child[Bit(a, i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  n->peer = peer;
}

namespace {

// Drops the peer's entries below n; true when n holds nothing any more.
template <typename Node>
bool Prune(Node* n, const Peer* peer) {
  if (n->peer == peer) n->peer = nullptr;
  for (auto& c : n->child)
    if (c && Prune(c.get(), peer)) c.reset();
  // The children were pruned first, so a chain of emptied nodes is freed from the bottom up;
  // RemovePeer ignores the result for the roots, which stay.
  return !n->peer && !n->child[0] && !n->child[1];
}

template <typename Node>
void Collect(const Node* n, const Peer* peer, std::array<uint8_t, 16>& bits, int depth, bool v4,
             std::vector<net::Prefix>& out) {
  if (n->peer == peer) {
    net::IP ip = v4 ? net::IP::V4(std::span<const uint8_t, 4>(bits.data(), 4))
                    : net::IP::V6(std::span<const uint8_t, 16>(bits));
    out.emplace_back(ip, depth);
  }
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    if (b) bits[depth / 8] |= uint8_t(0x80 >> (depth % 8));
    Collect(n->child[b].get(), peer, bits, depth + 1, v4, out);
    // Clearing the bit on the way back leaves zeros beyond the depth for whichever node is visited
    // next.
    bits[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
  }
}

}  // namespace

void AllowedIPs::RemovePeer(const Peer* peer) {
  Prune(v4_.get(), peer);
  Prune(v6_.get(), peer);
}

Peer* AllowedIPs::Lookup(std::span<const uint8_t> address) const {
  const Node* n = address.size() == 4 ? v4_.get() : v6_.get();
  const int bits = static_cast<int>(address.size() * 8);
  // The root stands for the zero-length prefix, so its peer is the fallback.
  Peer* best = n->peer;
  for (int i = 0; i < bits; ++i) {
    n = n->child[Bit(address, i)].get();
    if (!n) break;
    if (n->peer) best = n->peer;
  }
  return best;
}

std::vector<net::Prefix> AllowedIPs::PrefixesOf(const Peer* peer) const {
  std::vector<net::Prefix> out;
  std::array<uint8_t, 16> bits{};
  Collect(v4_.get(), peer, bits, 0, true, out);
  bits.fill(0);
  Collect(v6_.get(), peer, bits, 0, false, out);
  return out;
}

}  // namespace torvane::transport::wireguard

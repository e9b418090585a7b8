/*
 * Finds the public address of a UDP socket by sending STUN Binding requests and reading the mapped
 * address from the answers. The encoder and parser at the top serve two ways of asking.
 * StunDiscover reads the socket itself, so nobody else may read it meanwhile. StunDemuxConn::Query
 * only sends and waits: another thread's ReadFrom recognises the answer by its transaction id and
 * passes it over through the channel registered in Pending.
 */
#include "core/transport/hysteria2/stun.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/common/runtime/chan.h"

namespace torvane::transport::hysteria2 {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr size_t kHeaderLen = 20;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The address of a (XOR-)MAPPED-ADDRESS value; xor_key is the cookie and transaction id.
std::optional<net::AddrPort> ReadAddress(std::span<const uint8_t> v, bool xored,
                                         std::span<const uint8_t> header) {
  // The value holds an unused byte, the family, a 2-byte port and the address, so 4 bytes are
  // needed before the family can be read.
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = Get16(&v[2]);
  // The port is XORed with the cookie's upper half, 0x2112: 0xA147 on the wire gives 0x8055, port
  // 32853.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 1) {
    if (v.size() < 8) return std::nullopt;
    std::array<uint8_t, 4> a;
    // header is the whole message header, so the key starts at its offset 4. IPv4 uses just the 4
    // cookie bytes; IPv6 below uses all 16 up to the end of the transaction id.
    for (size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (xored ? header[4 + i] : 0);
    return net::AddrPort(net::IP::V4(a), port);
  }
  if (family == 2) {
    if (v.size() < 20) return std::nullopt;
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (xored ? header[4 + i] : 0);
    return net::AddrPort(net::IP::V6(a), port);
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> EncodeStunBindingRequest(StunTxID& id) {
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    throw std::runtime_error("stun: no random bytes");
  std::vector<uint8_t> b(kHeaderLen);
  b[0] = kBindingRequest >> 8;
  b[1] = kBindingRequest & 0xff;
  // length 0: no attributes
  b[4] = kMagicCookie >> 24;
  b[5] = (kMagicCookie >> 16) & 0xff;
  b[6] = (kMagicCookie >> 8) & 0xff;
  b[7] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

bool LooksLikeStun(std::span<const uint8_t> b) {
  // The size check comes first, as the reads below need a full header.
  if (b.size() < kHeaderLen || (b[0] & 0xc0) != 0) return false;
  const size_t len = Get16(&b[2]);
  // Bytes after the declared length are tolerated; a declared length that runs past the datagram
  // is not.
  return len % 4 == 0 && kHeaderLen + len <= b.size() && Get32(&b[4]) == kMagicCookie;
}

std::optional<StunBindingResponse> ParseStunBindingResponse(std::span<const uint8_t> b) {
  if (!LooksLikeStun(b) || Get16(&b[0]) != kBindingSuccess) return std::nullopt;
  StunBindingResponse r;
  std::copy(b.begin() + 8, b.begin() + 20, r.id.begin());
  // LooksLikeStun has checked that this end lies within b, so the loop needs to compare against
  // end only.
  const size_t end = kHeaderLen + Get16(&b[2]);
  std::optional<net::AddrPort> plain, xored;
  for (size_t at = kHeaderLen; at + 4 <= end;) {
    const uint16_t type = Get16(&b[at]);
    const size_t len = Get16(&b[at + 2]);
    if (at + 4 + len > end) return std::nullopt;
    auto value = b.subspan(at + 4, len);
    // The first readable attribute of each kind counts. Both are collected before choosing, so the
    // XORed one wins whatever their order.
    if (type == kAttrXorMappedAddress && !xored) xored = ReadAddress(value, true, b.first(20));
    if (type == kAttrMappedAddress && !plain) plain = ReadAddress(value, false, b.first(20));
    // Values are padded to 4 bytes: a length of 5 advances by 4 + 8 = 12, a length of 8 also by
    // 12.
    at += 4 + (len + 3) / 4 * 4;
  }
  if (xored)
    r.mapped = *xored;
  else if (plain)
    r.mapped = *plain;
  else
    return std::nullopt;
  return r;
}

std::string StunServerAddress(const std::string& server) {
  if (net::SplitHostPort(server).ok()) return server;
  return net::JoinHostPort(server, std::to_string(kStunDefaultPort));
}

// Shared by Query, which adds and removes entries, and ReadFrom, which looks them up. The ids of
// one query's attempts all lead to the same channel.
struct StunDemuxConn::Pending {
  std::mutex mu;
  std::map<StunTxID, std::shared_ptr<Chan<net::AddrPort>>> waiting;
};

StunDemuxConn::StunDemuxConn(net::PacketConnPtr inner)
    : inner_(std::move(inner)), pending_(std::make_shared<Pending>()) {}

StunDemuxConn::~StunDemuxConn() = default;

net::IoResult StunDemuxConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  for (;;) {
    auto r = inner_->ReadFrom(p, from);
    if (r.err || !LooksLikeStun(p.first(r.n))) return r;
    auto resp = ParseStunBindingResponse(p.first(r.n));
    // A STUN-shaped datagram that is no usable answer, or whose id nobody waits for, goes to the
    // caller like any other.
    if (!resp) return r;
    std::shared_ptr<Chan<net::AddrPort>> q;
    {
      std::lock_guard lk(pending_->mu);
      auto it = pending_->waiting.find(resp->id);
      if (it == pending_->waiting.end()) return r;
      q = it->second;
    }
    // TrySend does not wait, so a second answer to the same query cannot stall the reader of the
    // socket.
    q->TrySend(net::AddrPort(resp->mapped));
  }
}

net::IoResult StunDemuxConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  return inner_->WriteTo(p, to);
}
Error StunDemuxConn::Close() { return inner_->Close(); }
net::Addr StunDemuxConn::LocalAddr() const { return inner_->LocalAddr(); }
Error StunDemuxConn::SetDeadline(TimePoint t) { return inner_->SetDeadline(t); }
Error StunDemuxConn::SetReadDeadline(TimePoint t) { return inner_->SetReadDeadline(t); }
Error StunDemuxConn::SetWriteDeadline(TimePoint t) { return inner_->SetWriteDeadline(t); }

Result<net::AddrPort> StunDemuxConn::Query(const net::AddrPort& server, Duration timeout) {
  auto q = std::make_shared<Chan<net::AddrPort>>(1);
  const TimePoint deadline = After(timeout);
  std::vector<StunTxID> ids;
  // Removes every id of this query on each way out, early returns included. It is declared after
  // ids, so it is destroyed while ids still exists.
  struct Forget {
    Pending& p;
    std::vector<StunTxID>& ids;
    ~Forget() {
      std::lock_guard lk(p.mu);
      for (const auto& id : ids) p.waiting.erase(id);
    }
  } forget{*pending_, ids};
  for (int attempt = 0; attempt < 3; ++attempt) {
    StunTxID id;
    auto req = EncodeStunBindingRequest(id);
    {
      std::lock_guard lk(pending_->mu);
      // Registered before the request is sent; otherwise a fast answer could reach ReadFrom first
      // and be passed on as ordinary traffic.
      pending_->waiting[id] = q;
    }
    ids.push_back(id);
    if (auto w = inner_->WriteTo(req, net::Addr::UDP(server)); w.err) return w.err;
    // Each attempt waits a third of the timeout, but not past the overall deadline: with 6
    // seconds, 2 per attempt. A late answer to an earlier attempt still counts, as its id stays
    // registered.
    const TimePoint step = std::min(deadline, After(timeout / 3));
    if (auto got = q->RecvUntil(step)) return *got;
    if (Now() >= deadline) break;
  }
  return Errorf("stun: no answer from %s", server.String());
}

Result<std::vector<net::AddrPort>> StunDiscover(net::PacketConn& pc,
                                                const std::vector<net::AddrPort>& servers,
                                                Duration timeout_each) {
  std::vector<net::AddrPort> found;
  Error last = Error::New("stun: no servers");
  std::vector<uint8_t> buf(2048);
  for (const auto& server : servers) {
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      StunTxID id;
      auto req = EncodeStunBindingRequest(id);
      if (auto w = pc.WriteTo(req, net::Addr::UDP(server)); w.err) {
        last = w.err;
        break;
      }
      // With a timeout_each of 6 seconds, each of the three attempts reads for up to 2.
      const TimePoint deadline = After(timeout_each / 3);
      pc.SetReadDeadline(deadline);
      for (;;) {
        net::Addr from;
        auto r = pc.ReadFrom(buf, from);
        if (r.err) break;
        auto resp = ParseStunBindingResponse(std::span(buf.data(), r.n));
        // Unrelated datagrams and answers to earlier requests are discarded, and reading goes on
        // until the same deadline.
        if (!resp || resp->id != id) continue;
        if (std::find(found.begin(), found.end(), resp->mapped) == found.end())
          found.push_back(resp->mapped);
        answered = true;
        break;
      }
    }
    if (!answered) last = Errorf("stun: no answer from %s", server.String());
  }
  // The socket is handed back without a deadline, so that its next user does not inherit an
  // expired one.
  pc.SetReadDeadline(kNoDeadline);
  // Failures of single servers are dropped as soon as one address was found; otherwise the last
  // error is returned.
  if (found.empty()) return last;
  return found;
}

}  // namespace torvane::transport::hysteria2

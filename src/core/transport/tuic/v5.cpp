/*
 * Encodes and decodes version 5 commands, derives a user's token from the TLS session, and splits
 * and rejoins packets too large for one QUIC datagram. Fragment cuts the data into complete Packet
 * commands, FragWriteNative sends them, and DeFragger::Feed collects decoded ones until the last
 * missing piece yields the whole. DeFragger keeps each partial packet in lru_, with an entry in
 * index_ pointing at it and its cost counted in held_; the three change together under mu_.
 */
#include "core/transport/tuic/v5.h"

#include "core/transport/quic/connection.h"
#include "core/transport/quic/errors.h"

namespace torvane::transport::tuic::v5 {

namespace {

Error CheckType(const CommandHead& h, uint8_t want) {
  if (h.type != want) return ErrCommandType(h.type, false);
  return {};
}

void AppendHead(Bytes& out, uint8_t type) {
  out.push_back(kVersion);
  out.push_back(type);
}

}  // namespace

Result<Token> GenToken(const quic::Connection& conn, const Uuid& uuid, std::string_view password) {
  // The size is passed explicitly because the raw UUID bytes may contain zeros, which would end a
  // C string early.
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  std::span<const uint8_t> ctx(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  auto km = conn.ExportKeyingMaterial(label, ctx, 32);
  if (!km) return km.error();
  // The copy below writes as many bytes as the exporter returned, so any length but 32 has to stop
  // here.
  if (km->size() != 32) return Error::New("tuic: exporter returned a short token");
  Token t{};
  std::copy(km->begin(), km->end(), t.begin());
  return t;
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  uint8_t b[2];
  if (Error e = r.ReadFull(b)) return e;
  return CommandHead{b[0], b[1]};
}

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kAuthenticate)) return e;
  Authenticate c;
  if (Error e = r.ReadFull(c.uuid)) return e;
  if (Error e = r.ReadFull(c.token)) return e;
  return c;
}

Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kConnect)) return e;
  auto a = ReadAddress(r, true);
  if (!a) return a.error();
  return Connect{std::move(*a)};
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kPacket)) return e;
  // The fixed fields are read in one go, big-endian. The bytes 0 5 1 2 3 1 0 100 give association
  // 5, packet 258, fragment 1 of 3 and 100 data bytes.
  uint8_t f[8];
  if (Error e = r.ReadFull(f)) return e;
  Packet p;
  p.assoc_id = static_cast<uint16_t>(f[0] << 8 | f[1]);
  p.pkt_id = static_cast<uint16_t>(f[2] << 8 | f[3]);
  p.frag_total = f[4];
  p.frag_id = f[5];
  size_t size = static_cast<size_t>(f[6] << 8 | f[7]);
  auto a = ReadAddress(r, true);
  if (!a) return a.error();
  p.addr = std::move(*a);
  p.data.resize(size);
  if (Error e = r.ReadFull(p.data)) return e;
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kDissociate)) return e;
  auto id = r.ReadU16();
  if (!id) return id.error();
  return Dissociate{*id};
}

Error ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return CheckType(h, kHeartbeat); }

Result<Connect> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadPacketWithHead(*h, r);
}

void AppendAuthenticate(Bytes& out, const Authenticate& c) {
  AppendHead(out, kAuthenticate);
  out.insert(out.end(), c.uuid.begin(), c.uuid.end());
  out.insert(out.end(), c.token.begin(), c.token.end());
}

void AppendConnect(Bytes& out, const Connect& c) {
  AppendHead(out, kConnect);
  c.addr.AppendTo(out, true);
}

bool AppendPacket(Bytes& out, const Packet& c) {
  if (c.data.size() > 0xFFFF) return false;
  out.reserve(out.size() + c.BytesLen());
  AppendHead(out, kPacket);
  AppendU16(out, c.assoc_id);
  AppendU16(out, c.pkt_id);
  out.push_back(c.frag_total);
  out.push_back(c.frag_id);
  AppendU16(out, static_cast<uint16_t>(c.data.size()));
  c.addr.AppendTo(out, true);
  out.insert(out.end(), c.data.begin(), c.data.end());
  return true;
}

void AppendDissociate(Bytes& out, const Dissociate& c) {
  AppendHead(out, kDissociate);
  AppendU16(out, c.assoc_id);
}

void AppendHeartbeat(Bytes& out) { AppendHead(out, kHeartbeat); }

Result<std::vector<Bytes>> Fragment(const Packet& p, long frag_size, size_t max_report) {
  if (frag_size <= 0 || p.data.size() > 0xFFFF) return quic::DatagramTooLarge(max_report);
  size_t fs = static_cast<size_t>(frag_size);
  // Rounds up: 2500 bytes at a frag_size of 1168 give (2500 + 1167) / 1168 = 3 fragments, of 1168,
  // 1168 and 164 bytes.
  size_t n = (p.data.size() + fs - 1) / fs;
  // An empty packet still travels, as one fragment without data.
  if (n == 0) n = 1;
  if (n > 255) return quic::DatagramTooLarge(max_report);
  std::vector<Bytes> out(n);
  Packet f;
  f.assoc_id = p.assoc_id;
  f.pkt_id = p.pkt_id;
  f.frag_total = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; i++) {
    f.frag_id = static_cast<uint8_t>(i);
    f.addr = i == 0 ? p.addr : Address::None();
    size_t off = i * fs;
    size_t len = std::min(fs, p.data.size() - off);
    f.data.assign(p.data.begin() + static_cast<ptrdiff_t>(off),
                  p.data.begin() + static_cast<ptrdiff_t>(off + len));
    // The result needs no test: a piece is never longer than p.data, which was held to 65535 bytes
    // above.
    AppendPacket(out[i], f);
  }
  return out;
}

Error FragWriteNative(quic::Connection& conn, const Packet& p, long frag_size, size_t max_report) {
  // All fragments are built before the first is sent, so a packet that cannot be split sends
  // nothing. After a failed send, the datagrams already sent are not recalled.
  auto frags = Fragment(p, frag_size, max_report);
  if (!frags) return frags.error();
  for (const Bytes& d : *frags)
    if (Error e = conn.SendDatagram(d)) return e;
  return {};
}

// The caller holds mu_. The bag's size and key are read before lru_.erase destroys it, and the
// iterator is dead afterwards.
void DeFragger::Remove(std::list<Bag>::iterator it) {
  held_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

void DeFragger::Expire(TimePoint now) {
  while (!lru_.empty() && lru_.front().expiry <= now) Remove(lru_.begin());
}

std::optional<Packet> DeFragger::Feed(Packet p, uint32_t key, TimePoint now) {
  // Whole packets skip the lock and the table. A FRAG_TOTAL of 0 counts as whole too.
  if (p.frag_total <= 1) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  std::lock_guard lock(mu_);
  // Bags are ordered by their last feed, so every expired one sits at the front.
  Expire(now);
  // Taken before p is moved into its slot, since the move may leave its data empty.
  size_t cost = Cost(p);
  auto found = index_.find(key);
  std::list<Bag>::iterator it;
  if (found == index_.end()) {
    lru_.push_back(Bag{key, {}, 0, 0, {}});
    it = std::prev(lru_.end());
    index_[key] = it;
  } else {
    it = found->second;
    // Splicing moves the node without invalidating its iterator, so the index_ entry stays right.
    lru_.splice(lru_.end(), lru_, it);
  }
  it->expiry = now + kMaxAge;
  // True for a new bag, which has no slots yet, and for a key reused with another FRAG_TOTAL. The
  // old fragments are then dropped and their bytes taken off held_. The empty slots are charged at
  // once, so a single small fragment announcing 255 pieces pays for its whole table.
  if (it->frags.size() != p.frag_total) {
    held_ -= it->bytes;
    it->frags.assign(p.frag_total, std::nullopt);
    it->count = 0;
    it->bytes = p.frag_total * sizeof(std::optional<Packet>);
    held_ += it->bytes;
  }
  auto& slot = it->frags[p.frag_id];
  // The bag has already been moved to the back and given a new expiry, so a duplicate also
  // prolongs its life.
  if (slot) return std::nullopt;  // a duplicate
  slot = std::move(p);
  it->count++;
  it->bytes += cost;
  held_ += cost;
  // The loop below may remove this very bag, so the iterator must not be used after it. A
  // completed packet skips the bound, because its bag is removed in either case.
  if (it->count < it->frags.size()) {
    // Over the bound, the partial packets fed longest ago go first (this one last).
    while (held_ > max_bytes_ && !lru_.empty()) Remove(lru_.begin());
    return std::nullopt;
  }
  // The count equals the number of slots here, so each one holds a fragment and can be
  // dereferenced.
  size_t total = 0;
  for (auto& f : it->frags) total += f->data.size();
  if (total > 0xFFFF) {
    // No UDP datagram carries more; the sender described something that cannot be relayed.
    Remove(it);
    return std::nullopt;
  }
  // Fragment 0 is the base because it carries the address. Slots are indexed by FRAG_ID, so the
  // data joins in the right order whatever order the fragments arrived in.
  Packet whole = std::move(*it->frags[0]);
  whole.data.reserve(total);
  for (size_t i = 1; i < it->frags.size(); i++) {
    const Bytes& d = it->frags[i]->data;
    whole.data.insert(whole.data.end(), d.begin(), d.end());
  }
  whole.frag_total = 1;
  whole.frag_id = 0;
  // Remove subtracts the stored byte count, not the sizes of the fragments, so moving the first
  // one out does not upset held_.
  Remove(it);
  return whole;
}

size_t DeFragger::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Expired bags still count here and in HeldBytes until the next fragment fed sweeps them out.
size_t DeFragger::Partials() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace torvane::transport::tuic::v5

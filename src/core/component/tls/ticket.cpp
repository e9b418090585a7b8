/*
 * Packs a session's state into an encrypted ticket and unpacks it when the ticket comes back. Seal
 * writes the fields in one fixed order and Open reads them in that same order, so a change to one
 * needs the same change in the other. Separately, ReplayGuard pairs a set of binders with a queue
 * of their arrival times, both under one mutex, to refuse a repeated binder.
 */
#include "core/component/tls/ticket.h"

#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"

namespace torvane::tls {

namespace {

constexpr size_t kNameLength = 16, kNonceLength = 12;

// A cipher of its own for each ticket, whose IV is the ticket's random nonce.
std::unique_ptr<RecordCipher> CipherFor(ByteView key, ByteView nonce) {
  return RecordCipher::FromKey(*TLS13Suite(suite::kAES256GCMSHA384), key, nonce, false);
}

}  // namespace

TicketSealer::TicketSealer() : name_(kNameLength), key_(32) {
  RandomBytes(name_);
  RandomBytes(key_);
}

Bytes TicketSealer::Seal(const TicketState& s) const {
  WireWriter plain;
  plain.U16(s.suite);
  plain.Prefixed(1, s.psk);
  plain.Prefixed(
      2, ByteView(reinterpret_cast<const uint8_t*>(s.server_name.data()), s.server_name.size()));
  plain.Prefixed(1, ByteView(reinterpret_cast<const uint8_t*>(s.alpn.data()), s.alpn.size()));
  plain.U32(s.age_add);
  const auto issued = std::chrono::duration_cast<milliseconds>(s.issued.time_since_epoch());
  const auto lifetime = std::chrono::duration_cast<milliseconds>(s.lifetime);
  // The issue time is 64-bit milliseconds, sent as two 32-bit halves: 1700000000000 becomes 395
  // and 3487918080, and Open joins them again.
  plain.U32(static_cast<uint32_t>(static_cast<uint64_t>(issued.count()) >> 32));
  plain.U32(static_cast<uint32_t>(issued.count()));
  // Whole seconds only: a lifetime of 1500 ms comes back as 1 s.
  plain.U32(static_cast<uint32_t>(lifetime.count() / 1000));
  plain.U32(s.max_early_data);
  plain.Prefixed(2, s.quic_transport_parameters);
  Bytes nonce(kNonceLength);
  RandomBytes(nonce);
  Bytes out = name_;
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The name goes out in clear and also into the cipher call, so Open must pass the same name.
  const Bytes sealed = CipherFor(key_, nonce)->Seal(name_, plain.Buffer());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<TicketState> TicketSealer::Open(ByteView ticket) const {
  if (ticket.size() < kNameLength + kNonceLength + RecordCipher::kTagLength ||
      !Equal(ticket.first(kNameLength), name_))
    return std::nullopt;
  Bytes plain;
  if (!CipherFor(key_, ticket.subspan(kNameLength, kNonceLength))
           ->Open(name_, ticket.subspan(kNameLength + kNonceLength), plain))
    return std::nullopt;
  WireReader r(plain);
  TicketState s;
  ByteView psk, name, alpn, params;
  uint32_t hi = 0, lo = 0, lifetime = 0;
  // Empty() at the end refuses plaintext with bytes left over.
  if (!r.U16(s.suite) || !r.PrefixedBytes(1, psk) || !r.PrefixedBytes(2, name) ||
      !r.PrefixedBytes(1, alpn) || !r.U32(s.age_add) || !r.U32(hi) || !r.U32(lo) ||
      !r.U32(lifetime) || !r.U32(s.max_early_data) || !r.PrefixedBytes(2, params) || !r.Empty())
    return std::nullopt;
  // The views point into plain, which dies on return, so their bytes are copied out.
  s.quic_transport_parameters.assign(params.begin(), params.end());
  s.psk.assign(psk.begin(), psk.end());
  s.server_name.assign(name.begin(), name.end());
  s.alpn.assign(alpn.begin(), alpn.end());
  s.issued = WallTime(milliseconds(static_cast<int64_t>(uint64_t{hi} << 32 | lo)));
  s.lifetime = seconds(lifetime);
  return s;
}

bool ReplayGuard::FirstUse(ByteView binder, WallTime now) {
  std::string key(binder.begin(), binder.end());
  std::lock_guard lk(mu_);
  // With a 10 s window, an entry from second 100 still counts at 110 and is dropped at 111.
  while (!order_.empty() && (order_.front().first + window_ < now || order_.front().first > now)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (seen_.count(key) || order_.size() >= capacity_) return false;
  // The set copies the key before the queue takes it by move.
  seen_.insert(key);
  order_.emplace_back(now, std::move(key));
  return true;
}

}  // namespace torvane::tls

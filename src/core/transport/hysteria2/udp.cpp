/*
 * Presents one UDP session of a connection as a packet connection. Push feeds it datagrams from
 * the connection's reader, joins fragments and queues whole messages for ReadFrom, while WriteTo
 * fragments and sends through the callback given at construction. mu_ guards the shared state, and
 * cv_ wakes readers when a message, failure, close or new deadline arrives. Fail still lets queued
 * messages be read; Close discards them.
 */
#include "core/transport/hysteria2/udp.h"

#include <cstring>

#include "core/transport/quic/errors.h"

namespace torvane::transport::hysteria2 {

net::Addr MessageAddr(const std::string& address) {
  // An address that does not parse as IP and port, such as a host name, is kept as text.
  if (auto ap = net::AddrPort::Parse(address); ap.ok()) return net::Addr::UDP(*ap);
  return net::Addr("udp", address);
}

UDPSession::UDPSession(uint32_t id, size_t mtu, SendFunc send, CloseFunc on_close, net::Addr local,
                       Duration idle)
    : id_(id),
      send_(std::move(send)),
      local_(std::move(local)),
      idle_(idle),
      on_close_(std::move(on_close)),
      last_active_(Now()),
      mtu_(mtu) {}

UDPSession::~UDPSession() { Close(); }

void UDPSession::Push(UDPMessage m) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_) return;
    auto whole = defrag_.Feed(std::move(m));
    if (!whole) return;
    // Only a complete message counts as activity, and it does so even when the full queue then
    // drops it.
    last_active_ = Now();
    if (queue_.size() >= kQueueLimit) return;
    queue_.push_back(std::move(*whole));
  }
  cv_.notify_one();
}

void UDPSession::Fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(err);
  }
  cv_.notify_all();
}

net::IoResult UDPSession::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return {0, errors::NetClosing};
    // The queue is checked before the error and the deadlines, so messages already received are
    // still delivered.
    if (!queue_.empty()) break;
    if (err_) return {0, err_};
    TimePoint wake = read_deadline_;
    if (idle_ > Duration::zero()) {
      // Worked out anew after each wake, because writes move last_active_ too: with a 300-second
      // limit and a write at 200, a reader waking at 300 waits on until 500.
      TimePoint idle_end = last_active_ + idle_;
      if (Now() >= idle_end) return {0, errors::Timeout};
      wake = std::min(wake, idle_end);
    }
    if (read_deadline_ != kNoDeadline && Now() >= read_deadline_) return {0, errors::Timeout};
    cv_.wait_until(lk, wake);
  }
  UDPMessage m = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  from = MessageAddr(m.address);
  // A datagram longer than p is dropped whole, as a socket would, rather than cut.
  if (m.data.size() > p.size()) return {0, errors::ShortBuffer};
  // An empty message may have a null data pointer, which memcpy must not be given.
  if (!m.data.empty()) std::memcpy(p.data(), m.data.data(), m.data.size());
  return {m.data.size(), Error()};
}

net::IoResult UDPSession::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  UDPMessage m;
  size_t mtu;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, errors::NetClosing};
    if (err_) return {0, err_};
    m.packet_id = next_packet_id_++;
    // Skips 0 when the counter wraps around.
    if (next_packet_id_ == 0) next_packet_id_ = 1;
    last_active_ = Now();
    mtu = mtu_;
  }
  m.session_id = id_;
  m.address = to.String();
  if (m.address.empty() || m.address.size() > kMaxAddressLength)
    return {0, Error::New("hysteria2: invalid UDP address")};
  m.data.assign(p.begin(), p.end());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto frags = FragmentUDPMessage(m, mtu);
    if (!frags.ok()) return {0, frags.error()};
    Error err;
    for (const auto& f : *frags) {
      err = send_(EncodeUDPMessage(f));
      if (err) break;
    }
    if (!err) return {p.size(), Error()};
    // The path allows less than the MTU: fragment to what it takes, once.
    auto* d = DetailOf<quic::DatagramTooLargeDetail>(err);
    // A limit that is not below the current MTU would give the same fragments again, so the error
    // is returned.
    if (!d || d->max_payload == 0 || d->max_payload >= mtu) return {0, err};
    mtu = d->max_payload;
    std::lock_guard lk(mu_);
    // Kept for later writes, which then start at the smaller size.
    mtu_ = mtu;
  }
  return {0, Error::New("hysteria2: UDP datagram too large")};
}

Error UDPSession::Close() {
  CloseFunc fn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    queue_.clear();
    // Taken out under the lock, so the callback runs once although both the owner and the
    // destructor call Close. It runs after mu_ is released, since it takes the connection's lock.
    fn = std::move(on_close_);
  }
  cv_.notify_all();
  if (fn) fn(id_);
  return Error();
}

Error UDPSession::SetDeadline(TimePoint t) { return SetReadDeadline(t); }
Error UDPSession::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
  }
  // Wakes a waiting reader, which would otherwise sleep on until its old deadline.
  cv_.notify_all();
  return Error();
}
// Datagrams never wait for room (a full queue drops them), so a write has nothing to bound.
Error UDPSession::SetWriteDeadline(TimePoint) { return Error(); }

}  // namespace torvane::transport::hysteria2

/*
 * Builds the cipher for a method name and puts the target address in front of what a client sends.
 * Method::New hands 2022 names to ss2022 and the listed others to core::PickCipher, and keeps the
 * result in a Method. The Dial functions wrap the connection in that cipher first and send the
 * address through the wrapped one, so it takes the same path as the data. Streams carry the
 * address once, at the start, while ClientPacketConn adds it to each datagram and strips it from
 * each one read.
 */
#include "core/transport/shadowsocks/method.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/transport/shadowsocks/ss2022.h"

namespace torvane::transport::shadowsocks {

namespace {

// "none" and the AEAD methods, then the stream ciphers (client side only).
constexpr std::array kAead{
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "rabbit128-poly1305",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
    "ascon128",
    "ascon128a",
};
constexpr std::array kStream{
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20-ietf", "xchacha20",   "chacha20",
};

// The comparison is exact, so "AES-128-GCM" is not found, although PickCipher itself would accept
// it.
bool In(std::string_view name, const auto& list) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

// The request goes in front of the first write, in the same chunk.
class EarlyConn final : public net::ConnWrapper {
 public:
  EarlyConn(net::ConnPtr c, const socks5::Addr& dest) : ConnWrapper(std::move(c)), dest_(dest) {}

  // Callers see counts of their own bytes only, never of the address. An empty first write still
  // sends the address.
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (sent_.load(std::memory_order_acquire)) return inner_->Write(p);
    std::vector<uint8_t> first(dest_.bytes().begin(), dest_.bytes().end());
    first.insert(first.end(), p.begin(), p.end());
    auto r = inner_->Write(first);
    // With a 7-byte address, r.n = 10 reports 3 bytes and r.n = 5 reports 0; the comparison keeps
    // the unsigned subtraction from wrapping.
    if (r.err) return {r.n > dest_.size() ? r.n - dest_.size() : 0, r.err};
    sent_.store(true, std::memory_order_release);
    return {p.size(), Error()};
  }
  bool ReaderReplaceable() const override { return true; }  // reads pass straight through
  // Until the address has gone out, a writer that bypassed this wrapper would send data without
  // it.
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }
  std::optional<bool> NeedHandshake() const override {
    return !sent_.load(std::memory_order_acquire);
  }

 private:
  socks5::Addr dest_;
  std::atomic<bool> sent_{false};
};

class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(net::packet::EnhancePacketConnPtr pc, net::Addr server)
      : pc_(std::move(pc)), server_(std::move(server)) {}

  // The datagram goes to server_, and `to` travels inside it: an IPv4 target takes 7 bytes, so a
  // 100-byte payload becomes 107.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) return {0, socks5::ErrAddressInvalid};
    pool::Buffer buf = pool::Get(static_cast<int64_t>(addr.size() + p.size()));
    std::memcpy(buf.data(), addr.data(), addr.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!p.empty()) std::memcpy(buf.data() + addr.size(), p.data(), p.size());
    auto r = pc_->WriteTo(buf.span(), server_);
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }

  // p has to hold the address as well as the payload, since the datagram is read into it whole
  // before the address is cut off. `from` is set only on success, to the address found inside and
  // not to sender.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    net::Addr sender;
    auto r = pc_->ReadFrom(p, sender);
    if (r.err) return {0, r.err};
    socks5::Addr src = socks5::SplitAddr(p.first(r.n));
    if (src.empty()) return {0, socks5::ErrAddressInvalid};
    net::Addr a = src.UDPAddr();
    if (!a.IsValid()) return {0, socks5::ErrAddressInvalid};
    const size_t n = r.n - src.size();
    // The two ranges can overlap, hence memmove.
    std::memmove(p.data(), p.data() + src.size(), n);
    from = a;
    return {n, Error()};
  }

  Error Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return pc_; }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  net::Addr server_;
};

}  // namespace

bool Method::IsAeadFamily(std::string_view name) {
  return ss2022::IsMethod(name) || In(name, kAead);
}

Result<MethodPtr> Method::New(std::string_view name, std::string_view password,
                              std::function<int64_t()> clock) {
  // Tested first because the 2022 names are on neither list and would be refused below. The clock
  // is used on this branch alone.
  if (ss2022::IsMethod(name)) {
    auto cipher = ss2022::New(name, password, std::move(clock));
    if (!cipher.ok()) return cipher.error();
    return MethodPtr(std::make_shared<Method>(std::string(name), *cipher));
  }
  if (!In(name, kAead) && !In(name, kStream)) return Errorf("unknown method: %s", name);
  // "none" is the name callers use and the one the Method keeps; "dummy" is what PickCipher knows,
  // and as a method name it is refused above. The empty key makes PickCipher derive one from the
  // password.
  auto cipher = core::PickCipher(name == "none" ? "dummy" : name, {}, password);
  if (!cipher.ok()) return cipher.error();
  return MethodPtr(std::make_shared<Method>(std::string(name), *cipher));
}

// The address is written before returning, so a failed write surfaces here as an error instead of
// a stream.
Result<net::ConnPtr> Method::DialConn(net::ConnPtr c, const socks5::Addr& dest) const {
  net::ConnPtr s = cipher_->StreamConn(std::move(c));
  auto r = s->Write(dest.bytes());
  if (r.err) return r.err;
  return s;
}

// Nothing is written yet, so a failure to send the address shows only at the first Write.
net::ConnPtr Method::DialEarlyConn(net::ConnPtr c, const socks5::Addr& dest) const {
  return std::make_shared<EarlyConn>(cipher_->StreamConn(std::move(c)), dest);
}

// ClientPacketConn sits outside the cipher's connection, so the address is already part of the
// payload when the cipher gets it.
net::PacketConnPtr Method::DialPacketConn(net::PacketConnPtr pc, net::Addr server) const {
  return std::make_shared<ClientPacketConn>(
      cipher_->PacketConn(net::packet::NewEnhancePacketConn(std::move(pc))), std::move(server));
}

}  // namespace torvane::transport::shadowsocks

#include "core/transport/snell/snell.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/transport/snell/v4.h"

namespace torvane::transport::snell {

namespace sa = shadowsocks::shadowaead;

const Error ErrCommandNotSupport = Error::Sentinel("command not support");
const Error ErrUnsupportUDPVersion = Error::Sentinel("unsupport UDP version");
const Error ErrHostTooLong = Error::Sentinel("host name too long");

namespace {

constexpr size_t kSaltSize = 16;

class SnellCipher final : public sa::Cipher {
 public:
  SnellCipher(std::span<const uint8_t> psk, int version)
      : psk_(psk.begin(), psk.end()), version_(version) {}
  shadowsocks::AeadPtr Decrypter(std::span<const uint8_t> salt) const override {
    return Make(salt);
  }
  shadowsocks::AeadPtr Encrypter(std::span<const uint8_t> salt) const override {
    return Make(salt);
  }
  size_t KeySize() const override { return version_ == 1 ? 32 : 16; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  shadowsocks::AeadPtr Make(std::span<const uint8_t> salt) const {
    uint8_t key[32];
    // The derivation only fails on memory exhaustion; an all-zero key then fails every open.
    if (DeriveKey(psk_, salt, key)) sodium_memzero(key, sizeof key);
    auto aead = shadowsocks::NewAead(
        version_ == 1 ? shadowsocks::AeadKind::ChaCha20Poly1305 : shadowsocks::AeadKind::AesGcm,
        std::span(key, KeySize()));
    sodium_memzero(key, sizeof key);
    return aead;
  }
  std::vector<uint8_t> psk_;
  int version_;
};

// Argon2id's work area: 8 KiB is 8 blocks of 1 KiB in one lane. libsodium maps and unmaps its
// memory on every call, which cost more than the hashing under short connections; the
// reference library takes the memory from these callbacks, so each thread lends its own
// buffer. A derivation runs to its end without yielding, so no other fiber on the thread can
// meet the buffer in use, and another thread has a buffer of its own.
constexpr uint32_t kTimeCost = 3;
constexpr uint32_t kMemoryKiB = 8;

struct WorkArea {
  alignas(64) uint8_t bytes[kMemoryKiB * 1024];
  bool busy = false;
};
thread_local WorkArea work_area;

int LendWorkArea(uint8_t** memory, size_t bytes) {
  if (bytes > sizeof work_area.bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = work_area.bytes;
  return ARGON2_OK;
}

// The caller wipes the buffer once the derivation has ended.
void ReturnWorkArea(uint8_t*, size_t) {}

net::ConnPtr EncryptedStream(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
  if (version > 3) return std::make_shared<V4Conn>(std::move(conn), psk);
  return sa::NewConn(std::move(conn), NewCipher(psk, version), nullptr,
                     sa::StreamOptions{.ZeroChunkMarker = true});
}

Error WriteOnce(net::Conn& conn, std::span<const uint8_t> b) {
  auto r = conn.Write(b);
  if (r.err) return r.err;
  if (r.n != b.size()) return errors::ShortWrite;
  return Error();
}

}  // namespace

Error DeriveKeyBytes(std::span<const uint8_t> psk, std::span<const uint8_t> salt,
                     std::span<uint8_t> out) {
  if (salt.size() != kSaltSize) return Error::New("snell: bad salt size");
  WorkArea& area = work_area;
  // The derivation never yields, so a second use on one thread would be a re-entry.
  if (area.busy) return Error::New("snell: argon2id failed");
  area.busy = true;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // Read only: the flags below do not ask the library to wipe the password.
  ctx.pwd = const_cast<uint8_t*>(psk.data());
  ctx.pwdlen = static_cast<uint32_t>(psk.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = kTimeCost;
  ctx.m_cost = kMemoryKiB;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = LendWorkArea;
  ctx.free_cbk = ReturnWorkArea;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc =
      psk.size() > ARGON2_MAX_PWD_LENGTH ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, Argon2_id);
  // The blocks hold state derived from the PSK: wipe them whatever the outcome.
  sodium_memzero(area.bytes, sizeof area.bytes);
  area.busy = false;
  if (rc != ARGON2_OK) return Error::New("snell: argon2id failed");
  return Error();
}

Error DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt,
                std::span<uint8_t, 32> out) {
  return DeriveKeyBytes(psk, salt, out);
}

sa::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  return std::make_shared<SnellCipher>(psk, version);
}

Error Snell::ReadReply() {
  if (reply_.load()) return Error();
  uint8_t b = 0;
  if (auto r = net::ReadFull(*stream_, {&b, 1}); r.err) return r.err;
  reply_.store(true);
  if (b == kReplyTunnel) return Error();
  if (b != kReplyError) return ErrCommandNotSupport;
  uint8_t head[2];
  if (auto r = net::ReadFull(*stream_, head); r.err) return r.err;
  std::string message(head[1], '\0');
  if (auto r = net::ReadFull(*stream_,
                             std::span(reinterpret_cast<uint8_t*>(message.data()), message.size()));
      r.err)
    return r.err;
  return Errorf("server reported code: %d, message: %s", head[0], message);
}

net::IoResult Snell::Read(std::span<uint8_t> p) {
  if (Error e = ReadReply()) return {0, e};
  return stream_->Read(p);
}

net::IoResult Snell::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  return stream_->Write(p);
}

net::IoResult Snell::WritePacketFrame(std::span<const uint8_t> packet) {
  if (auto* framed = dynamic_cast<PacketFrameWriter*>(stream_.get()))
    return framed->WritePacketFrame(packet);
  // One write of the AEAD stream is one record: a packet is below the record limit.
  return stream_->Write(packet);
}

Error Snell::WriteMarker() {
  auto r = stream_->Write({});
  return r.err;
}

SnellPtr ClientStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
  return std::make_shared<Snell>(EncryptedStream(std::move(conn), psk, version), false);
}

SnellPtr ServerStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
  return std::make_shared<Snell>(EncryptedStream(std::move(conn), psk, version), true);
}

Error WriteHeaderWithReuse(net::Conn& conn, std::string_view host, uint16_t port, int version,
                           bool reuse) {
  if (host.size() > 255) return ErrHostTooLong;
  uint8_t buf[3 + 1 + 255 + 2];
  buf[0] = 1;
  buf[1] = version == 2 || reuse ? kCommandConnectV2 : kCommandConnect;
  buf[2] = 0;
  buf[3] = static_cast<uint8_t>(host.size());
  std::memcpy(buf + 4, host.data(), host.size());
  buf[4 + host.size()] = static_cast<uint8_t>(port >> 8);
  buf[5 + host.size()] = static_cast<uint8_t>(port);
  return WriteOnce(conn, std::span(buf, 6 + host.size()));
}

Error WriteUDPHeader(net::Conn& conn, int version) {
  if (version < 3) return ErrUnsupportUDPVersion;
  static const uint8_t kHeader[] = {1, kCommandUDP, 0};
  return WriteOnce(conn, kHeader);
}

Error HalfClose(Snell& conn) {
  if (Error e = conn.WriteMarker()) return e;
  conn.ResetReply();
  return Error();
}

}  // namespace torvane::transport::snell

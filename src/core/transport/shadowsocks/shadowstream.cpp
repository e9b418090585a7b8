/*
 * Builds stream ciphers from a key and wraps connections so that what goes out is enciphered and
 * what comes in is deciphered. The named constructors check the key where they have a rule for it
 * and return a cipher that makes a new keystream for each IV. A stream connection sets up each
 * direction on first use and then keeps one keystream per direction, so bytes must pass through it
 * in wire order. Datagrams carry no state from one to the next: packing draws a new IV, and
 * unpacking takes the IV from the front of the packet.
 */
#include "core/transport/shadowsocks/shadowstream.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/shadowaead.h"

namespace torvane::transport::shadowsocks::shadowstream {

const Error ErrPacketTooShort = Error::Sentinel("short packet");

Error KeySizeError(int size) { return Errorf("key size error: need %d bytes", size); }

namespace {

// The most one write to the socket carries.
constexpr size_t kBatch = 65536;

// Holds just the kind and the key and does not change after construction; position in a stream
// lives in the keystream objects it hands out, so several connections can share one cipher.
class KindCipher final : public Cipher {
 public:
  // The key is copied, so the caller's span need not outlive the constructor.
  KindCipher(StreamKind kind, std::span<const uint8_t> key)
      : kind_(kind), key_(key.begin(), key.end()) {}
  KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const override {
    return NewKeyStream(kind_, key_, iv, true);
  }
  KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const override {
    return NewKeyStream(kind_, key_, iv, false);
  }
  size_t IVSize() const override { return StreamIVSize(kind_); }

 private:
  StreamKind kind_;
  std::vector<uint8_t> key_;
};

Result<CipherPtr> Make(StreamKind kind, std::span<const uint8_t> key) {
  return CipherPtr(std::make_shared<KindCipher>(kind, key));
}
Result<CipherPtr> Chacha(StreamKind kind, std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Make(kind, key);
}
// Accepts 16, 24 or 32 bytes, the three AES key sizes; the length itself selects the variant, so
// the AES constructors take no size argument.
Result<CipherPtr> Aes(StreamKind kind, std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return shadowaead::AesKeySizeError(key.size());
  return Make(kind, key);
}

class StreamPacketConn final : public net::packet::EnhanceWrapper {
 public:
  StreamPacketConn(net::packet::EnhancePacketConnPtr pc, CipherPtr cipher)
      : EnhanceWrapper(std::move(pc)), cipher_(std::move(cipher)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // Pack returns a view into this buffer, so it has to live until the inner write is done. IV
    // and payload must fit in it together: with a 16-byte IV, a payload above 65520 bytes gets the
    // short buffer error.
    pool::Buffer buf = pool::Get(65536);
    auto packet = Pack(buf.span(), p, *cipher_);
    if (!packet.ok()) return {0, packet.error()};
    return {p.size(), inner_->WriteTo(*packet, to).err};
  }
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = inner_->ReadFrom(p, from);
    if (r.err) return r;
    auto plain = UnpackInplace(p.first(r.n), *cipher_);
    if (!plain.ok()) return {r.n, plain.error()};
    // The plaintext starts one IV length into p, so source and target can overlap, which memcpy
    // does not allow.
    std::memmove(p.data(), plain->data(), plain->size());
    return {plain->size(), Error()};
  }
  net::packet::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return r;
    auto plain = UnpackInplace(r.data.span(), *cipher_);
    if (!plain.ok()) return {pool::Buffer(), r.addr, plain.error()};
    // The plaintext is a view into r.data, so its length is saved and its bytes moved to the front
    // before the buffer is cut to size.
    const size_t n = plain->size();
    std::memmove(r.data.data(), plain->data(), n);
    r.data.resize(n);
    return r;
  }
  // The inner connection carries IVs and ciphertext, so it cannot stand in for this one in either
  // direction.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  CipherPtr cipher_;
};

}  // namespace

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  return Chacha(StreamKind::ChaCha20, key);
}
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  return Chacha(StreamKind::ChaCha20Ietf, key);
}
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  return Chacha(StreamKind::XChaCha20, key);
}
Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return Aes(StreamKind::AesCtr, key); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return Aes(StreamKind::AesCfb, key); }
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  // Checked at construction, so a missing RC4 shows up as a configuration error and not on the
  // first packet.
  if (!Rc4Available())
    return Error::New("rc4-md5: RC4 is not available (OpenSSL legacy provider missing)");
  return Make(StreamKind::Rc4Md5, key);
}

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  // A stored IV of full length marks it as chosen. Later calls return the same one, so a caller
  // that asks before the first write sees the IV that write will send.
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (Error e = RandomBytes(iv)) return e;
  write_iv_ = iv;
  return iv;
}

Result<std::vector<uint8_t>> Conn::ObtainReadIV() {
  if (read_iv_.size() == cipher_->IVSize()) return read_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  auto r = net::ReadFull(*inner_, iv);
  if (r.err) return r.err;
  read_iv_ = iv;
  return iv;
}

net::IoResult Conn::Read(std::span<uint8_t> p) {
  // If reading the IV fails, r_ stays null and the next Read tries to obtain it again.
  if (!r_) {
    auto iv = ObtainReadIV();
    if (!iv.ok()) return {0, iv.error()};
    r_ = cipher_->Decrypter(*iv);
  }
  // Bytes that came with an error are deciphered and handed on too: dropping them would
  // lose them and put the keystream out of step with the stream.
  auto r = inner_->Read(p);
  r_->XOR(p.data(), p.data(), r.n);
  return r;
}

net::IoResult Conn::Write(std::span<const uint8_t> p) {
  size_t iv_size = 0;  // the IV still to send, ahead of the first bytes: one segment
  if (!w_) {
    auto iv = ObtainWriteIV();
    if (!iv.ok()) return {0, iv.error()};
    if (p.empty()) {  // an empty first write sends the IV alone
      auto r = inner_->Write(*iv);
      if (r.err) return {0, r.err};
      // Set only once the IV has gone out, so after a failed empty write the next write still
      // sends the IV, and it is the same one.
      w_ = cipher_->Encrypter(*iv);
      return {};
    }
    w_ = cipher_->Encrypter(*iv);
    iv_size = iv->size();
  }
  if (p.empty()) return {};
  // Small writes get a buffer of just their size: a 16-byte IV and 100 bytes ask for 116.
  pool::Buffer buf = pool::Get(static_cast<int64_t>(std::min(iv_size + p.size(), kBatch)));
  if (iv_size) std::memcpy(buf.data(), write_iv_.data(), iv_size);
  size_t done = 0;
  while (done < p.size()) {
    // The IV takes room from the first batch only. With a capacity of 65536 and a 16-byte IV,
    // 70000 bytes go out as 65520 and then 4480.
    const size_t n = std::min(p.size() - done, buf.capacity() - iv_size);
    w_->XOR(buf.data() + iv_size, p.data() + done, n);
    auto r = inner_->Write(std::span<const uint8_t>(buf.data(), iv_size + n));
    // The caller's count covers payload alone. If only 10 bytes of a 16-byte IV went out, this
    // gives 0 where a plain subtraction would wrap around.
    const size_t sent = r.n > iv_size ? r.n - iv_size : 0;
    iv_size = 0;
    done += sent;
    if (r.err) return {done, r.err};
  }
  return {done, Error()};
}

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
}

// The result is a view of the front of dst, IV first; dst needs room for both, 116 bytes for a
// 16-byte IV and 100 of payload.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  if (dst.size() < plaintext.size() + iv) return errors::ShortBuffer;
  if (Error e = RandomBytes(dst.first(iv))) return e;
  cipher.Encrypter(dst.first(iv))->XOR(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

// A packet that is exactly one IV long gives an empty body, not an error. The result points into
// packet, and a wrong key goes unnoticed here because nothing authenticates the bytes.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  if (packet.size() < iv) return ErrPacketTooShort;
  auto body = packet.subspan(iv);
  cipher.Decrypter(packet.first(iv))->XOR(body.data(), body.data(), body.size());
  return body;
}

net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                CipherPtr cipher) {
  return std::make_shared<StreamPacketConn>(std::move(pc), std::move(cipher));
}

}  // namespace torvane::transport::shadowsocks::shadowstream

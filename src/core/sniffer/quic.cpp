#include "core/sniffer/quic.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/component/tls/crypto.h"
#include "core/sniffer/tls.h"

namespace torvane::sniffer {

namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr size_t kCryptoBufferSize = pool::kPacketSize;
constexpr size_t kMaskLen = 16;
constexpr size_t kTagLen = 16;

constexpr uint8_t kFramePadding = 0x00;
constexpr uint8_t kFramePing = 0x01;
constexpr uint8_t kFrameAck = 0x02;
constexpr uint8_t kFrameAckEcn = 0x03;
constexpr uint8_t kFrameCrypto = 0x06;
constexpr uint8_t kFrameConnectionClose = 0x1c;

// A cursor over bytes whose every read is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t Pos() const { return pos_; }
  size_t Left() const { return b_.size() - pos_; }
  bool Byte(uint8_t& out) {
    if (Left() < 1) return false;
    out = b_[pos_++];
    return true;
  }
  bool U32(uint32_t& out) {
    if (Left() < 4) return false;
    out = (uint32_t{b_[pos_]} << 24) | (uint32_t{b_[pos_ + 1]} << 16) |
          (uint32_t{b_[pos_ + 2]} << 8) | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    pos_ += n;
    return true;
  }
  bool Bytes(uint64_t n, std::span<const uint8_t>& out) {
    if (n > Left()) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A QUIC variable-length integer: the top two bits of its first byte give its length.
  bool Varint(uint64_t& out) {
    if (Left() < 1) return false;
    const size_t len = size_t{1} << (b_[pos_] >> 6);
    if (Left() < len) return false;
    out = b_[pos_] & 0x3f;
    for (size_t i = 1; i < len; ++i) out = (out << 8) | b_[pos_ + i];
    pos_ += len;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The client's Initial keys of a connection (RFC 9001 section 5.2).
struct InitialKeys {
  tls::Bytes hp, key, iv;
};

InitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  const EVP_MD* md = EVP_sha256();
  const std::span<const uint8_t> salt = version == kVersion1
                                            ? std::span<const uint8_t>(kSaltV1)
                                            : std::span<const uint8_t>(kSaltDraft29);
  const tls::Bytes initial = tls::HkdfExtract(md, salt, dcid);
  const tls::Bytes client = tls::HkdfExpandLabel(md, initial, "client in", {}, 32);
  return {tls::HkdfExpandLabel(md, client, "quic hp", {}, 16),
          tls::HkdfExpandLabel(md, client, "quic key", {}, 16),
          tls::HkdfExpandLabel(md, client, "quic iv", {}, 12)};
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The header-protection mask: the sample encrypted as one AES-128 block.
bool HeaderMask(std::span<const uint8_t> hp, std::span<const uint8_t, 16> sample, uint8_t* mask) {
  CipherCtx ctx;
  int n = 0;
  return ctx.p != nullptr &&
         EVP_EncryptInit_ex(ctx.p, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.p, 0) == 1 &&
         EVP_EncryptUpdate(ctx.p, mask, &n, sample.data(), 16) == 1 && n == 16;
}

// AES-128-GCM open of ciphertext||tag into out (room for the ciphertext's length).
bool OpenGcm(std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  const size_t len = sealed.size() - kTagLen;
  CipherCtx ctx;
  int n = 0, fin = 0;
  return ctx.p != nullptr &&
         EVP_DecryptInit_ex(ctx.p, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.p, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.p, out, &n, sealed.data(), static_cast<int>(len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen,
                             const_cast<uint8_t*>(sealed.data() + len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.p, out + n, &fin) == 1;
}

const Error ErrAuthentication = Error::Sentinel("cipher: message authentication failed");

}  // namespace

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr inner,
                                   constant::sniffer::ReplaceDomain replace)
    : inner_(std::move(inner)), replace_(std::move(replace)) {}

QuicPacketSender::~QuicPacketSender() = default;

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Ended()) Inspect(packet->Data());
  inner_->Send(std::move(packet));
}

void QuicPacketSender::Inspect(std::span<const uint8_t> datagram) {
  if (ReadQuicData(datagram)) End();
}

bool QuicPacketSender::Ended() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<std::string> QuicPacketSender::Found() const {
  std::lock_guard lk(mu_);
  return result_;
}

Error QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  if (done_.WaitFor(kQuicSniffWait)) {
    if (auto name = Found()) replace_(metadata, *name);
  } else {
    End();
  }
  return inner_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  inner_->Close();
  End();
}

void QuicPacketSender::End() {
  std::lock_guard lk(mu_);
  EndLocked();
}

void QuicPacketSender::EndLocked() {
  if (closed_) return;
  closed_ = true;
  buffer_.Reset();
  ranges_.clear();
  used_ = 0;
  done_.Fire();
}

Error QuicPacketSender::ReadQuicData(std::span<const uint8_t> b) {
  Reader r(b);
  uint8_t first = 0;
  if (!r.Byte(first)) return ErrNotQUIC;
  if ((first & 0xc0) != 0xc0) return ErrNotQUICInitial;  // a short header, or no QUIC at all
  uint32_t version = 0;
  if (!r.U32(version) || (version != kVersion1 && version != kVersionDraft29)) return ErrNotQUIC;
  uint8_t dcidLen = 0;
  std::span<const uint8_t> dcid;
  if (!r.Byte(dcidLen) || dcidLen == 0 || !r.Bytes(dcidLen, dcid)) return ErrNotQUIC;
  if (((first & 0x30) >> 4) != 0) return Error();  // Handshake, 0-RTT, Retry: wait for more
  uint8_t scidLen = 0;
  if (!r.Byte(scidLen) || !r.Skip(scidLen)) return ErrNotQUIC;
  uint64_t tokenLen = 0;
  if (!r.Varint(tokenLen) || tokenLen > b.size() || !r.Skip(tokenLen)) return ErrNotQUIC;
  uint64_t length = 0;
  if (!r.Varint(length)) return ErrNotQUIC;
  const size_t pnOffset = r.Pos();

  const InitialKeys keys = ClientInitialKeys(version, dcid);

  if (b.size() < pnOffset + 20) return ErrNotQUIC;
  uint8_t mask[kMaskLen];
  if (!HeaderMask(keys.hp, b.subspan(pnOffset + 4).first<16>(), mask)) return ErrNotQUIC;
  const uint8_t unprotected = first ^ (mask[0] & 0x0f);
  const size_t pnLen = (unprotected & 3) + 1;
  const size_t headerLen = pnOffset + pnLen;
  if (length > b.size() - pnOffset || length < pnLen + kTagLen) return ErrNotQUIC;
  const size_t end = pnOffset + length;  // bytes after it belong to coalesced packets

  // One pooled working buffer holds the mask, the unprotected header and the plaintext. A
  // packet that needs more room than that (a datagram near 16 KiB) ends sniffing.
  const size_t plainLen = end - headerLen - kTagLen;
  if (kMaskLen + headerLen + plainLen > pool::kPacketSize) return errors::ShortBuffer;
  pool::Buffer work = pool::Get(pool::kPacketSize);
  uint8_t* header = work.data() + kMaskLen;
  uint8_t* plain = header + headerLen;
  std::memcpy(work.data(), mask, kMaskLen);
  std::memcpy(header, b.data(), headerLen);
  header[0] = unprotected;
  for (size_t i = 0; i < pnLen; ++i) header[pnOffset + i] ^= mask[1 + i];

  std::array<uint8_t, 12> nonce{};
  std::copy(keys.iv.begin(), keys.iv.end(), nonce.begin());
  for (size_t i = 0; i < pnLen; ++i) nonce[12 - pnLen + i] ^= header[pnOffset + i];
  if (!OpenGcm(keys.key, nonce, {header, headerLen}, b.subspan(headerLen, end - headerLen), plain))
    return ErrAuthentication;

  Reader frames({plain, plainLen});
  while (frames.Left() > 0) {
    if (Ended()) return Error();
    uint8_t type = 0;
    (void)frames.Byte(type);
    switch (type) {
      case kFramePadding:
      case kFramePing: break;
      case kFrameAck:
      case kFrameAckEcn: {
        uint64_t largest = 0, delay = 0, count = 0, firstRange = 0;
        if (!frames.Varint(largest) || !frames.Varint(delay) || !frames.Varint(count) ||
            !frames.Varint(firstRange))
          return errors::UnexpectedEOF;
        // Each pair takes at least two bytes, so a count beyond the data fails at its end.
        for (uint64_t i = 0; i < count; ++i) {
          uint64_t gap = 0, rangeLen = 0;
          if (!frames.Varint(gap) || !frames.Varint(rangeLen)) return errors::UnexpectedEOF;
        }
        if (type == kFrameAckEcn) {
          uint64_t ect0 = 0, ect1 = 0, ce = 0;
          if (!frames.Varint(ect0) || !frames.Varint(ect1) || !frames.Varint(ce))
            return errors::UnexpectedEOF;
        }
        break;
      }
      case kFrameCrypto: {
        uint64_t offset = 0, len = 0;
        std::span<const uint8_t> data;
        if (!frames.Varint(offset) || !frames.Varint(len) || !frames.Bytes(len, data))
          return errors::UnexpectedEOF;
        if (offset > kCryptoBufferSize || len > kCryptoBufferSize - offset)
          return errors::ShortBuffer;
        if (!StoreCrypto(offset, data)) return Error();
        break;
      }
      case kFrameConnectionClose: {
        uint64_t code = 0, frameType = 0, reasonLen = 0;
        if (!frames.Varint(code) || !frames.Varint(frameType) || !frames.Varint(reasonLen) ||
            !frames.Skip(reasonLen))
          return errors::UnexpectedEOF;
        break;
      }
      default: return ErrNotQUICInitial;
    }
  }
  return TryAssemble();
}

bool QuicPacketSender::StoreCrypto(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (buffer_.empty()) buffer_ = pool::Get(kCryptoBufferSize);
  used_ = std::max<size_t>(used_, offset + bytes.size());
  if (bytes.empty()) return true;
  std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());
  ranges_.emplace_back(offset, offset + bytes.size() - 1);
  ranges_ = ranges_.Merge();
  return true;
}

Error QuicPacketSender::TryAssemble() {
  std::unique_lock lk(mu_);
  if (closed_ || buffer_.empty() || used_ <= 4) return Error();
  // Whole from offset 0, and exactly one handshake message (its header carries its length).
  if (ranges_.size() != 1 || ranges_[0].Start() != 0 || ranges_[0].End() + 1 != used_)
    return Error();
  if (((size_t{buffer_[2]} << 8) | buffer_[3]) + 4 != used_) return Error();
  auto name = ReadClientHello({buffer_.data(), used_});
  if (!name.ok()) return name.error();
  result_ = std::move(*name);
  EndLocked();
  return Error();
}

}  // namespace torvane::sniffer

/*
 * Follows the client's side of a UDP session until its ClientHello yields a server name or a
 * datagram proves unusable. Until then Send shows each datagram to ReadQuicData, which decrypts
 * it; StoreCrypto copies the CRYPTO bytes to their stream offsets, and TryAssemble parses them
 * once no gap is left. Sniffing ends through EndLocked, which releases the buffer and fires done_,
 * the signal DoSniff waits on. From ReadQuicData an empty Error means carry on, and a set one
 * makes Inspect end the sniffing.
 */
#include "core/sniffer/quic.h"

#include <algorithm>
#include <cstring>

#include "core/sniffer/tls.h"
#include "core/transport/quic/frames.h"
#include "core/transport/quic/packet.h"

namespace torvane::sniffer {

namespace quic = transport::quic;

namespace {

constexpr size_t kCryptoBufferSize = pool::kPacketSize;
constexpr size_t kTagLen = quic::kAeadTagLen;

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
  // Inspection comes first because the packet is moved away in the next step.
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
    // No end was signalled in time: the buffer is released now, and later datagrams skip
    // inspection.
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

// Needs mu_ held and takes effect once. result_ is kept, so the name can still be read after the
// end.
void QuicPacketSender::EndLocked() {
  if (closed_) return;
  closed_ = true;
  buffer_.Reset();
  ranges_.clear();
  used_ = 0;
  done_.Fire();
}

Error QuicPacketSender::ReadQuicData(std::span<const uint8_t> b) {
  quic::Reader r(b);
  uint8_t first = 0;
  if (!r.U8(first)) return ErrNotQUIC;
  if ((first & 0xc0) != 0xc0) return ErrNotQUICInitial;  // a short header, or no QUIC at all
  uint32_t version = 0;
  if (!r.U32(version) || (version != quic::kVersion1 && version != quic::kVersionDraft29))
    return ErrNotQUIC;
  uint8_t dcidLen = 0;
  std::span<const uint8_t> dcid;
  if (!r.U8(dcidLen) || dcidLen == 0 || !r.Take(dcidLen, dcid)) return ErrNotQUIC;
  // Tested before the remaining fields, which are read in the layout of an Initial. A first byte
  // of 0xe3 gives type 2 and is passed over.
  if (((first & 0x30) >> 4) != 0) return Error();  // Handshake, 0-RTT, Retry: wait for more
  uint8_t scidLen = 0;
  std::span<const uint8_t> token;
  if (!r.U8(scidLen) || !r.Skip(scidLen) || !r.Prefixed(token)) return ErrNotQUIC;
  uint64_t length = 0;
  if (!r.Varint(length)) return ErrNotQUIC;
  const size_t pnOffset = r.Pos();
  // The first test keeps b.size() - pnOffset from wrapping. The sample is located as if the packet
  // number had four bytes, hence the 4.
  if (b.size() < pnOffset + 4 + quic::kHeaderSampleLen || length > b.size() - pnOffset ||
      length < 1 + kTagLen)
    return ErrNotQUIC;
  const size_t end = pnOffset + length;  // bytes after it belong to coalesced packets

  // The packet is unprotected and opened in one pooled working buffer. A packet that needs more
  // room than that (a datagram near 16 KiB) ends sniffing.
  if (end > pool::kPacketSize) return errors::ShortBuffer;
  pool::Buffer work = pool::Get(pool::kPacketSize);
  // A copy is needed because unprotecting writes in place, while the datagram must go out
  // unchanged.
  std::memcpy(work.data(), b.data(), end);
  auto keys = quic::PacketKeys::FromSecret(quic::InitialSuite(),
                                           quic::DeriveInitialSecrets(version, dcid).client);
  uint64_t pn = 0;
  size_t pnLen = 0;
  if (!quic::RemoveHeaderProtection(work.data(), end, pnOffset, *keys, quic::kNoPacket, pn, pnLen))
    return ErrNotQUIC;
  const size_t headerLen = pnOffset + pnLen;
  // The earlier check allowed for a one-byte packet number. With the real length known, this keeps
  // the plaintext size below from wrapping.
  if (length < pnLen + kTagLen) return ErrNotQUIC;
  if (!keys->Open(pn, {work.data(), headerLen}, work.data() + headerLen, end - headerLen))
    return ErrAuthentication;

  quic::Reader frames({work.data() + headerLen, end - headerLen - kTagLen});
  quic::Frame f;
  while (!frames.Empty()) {
    if (Ended()) return Error();
    uint64_t type = 0;
    quic::Reader peek = frames;
    (void)peek.Varint(type);
    if (type != quic::frame::kPadding && type != quic::frame::kPing &&
        type != quic::frame::kAck && type != quic::frame::kAckEcn &&
        type != quic::frame::kCrypto && type != quic::frame::kConnectionClose)
      return ErrNotQUICInitial;
    if (!quic::ParseFrame(frames, f)) return errors::UnexpectedEOF;
    if (type != quic::frame::kCrypto) continue;
    // Compared by subtraction, so that a huge offset cannot overflow a sum. Offset 16380 leaves
    // room for 4 bytes.
    if (f.offset > kCryptoBufferSize || f.data.size() > kCryptoBufferSize - f.offset)
      return errors::ShortBuffer;
    if (!StoreCrypto(f.offset, f.data)) return Error();
  }
  return TryAssemble();
}

bool QuicPacketSender::StoreCrypto(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard lk(mu_);
  // Must come before the Get: a late frame would otherwise take a new buffer after EndLocked
  // released the old one.
  if (closed_) return false;
  if (buffer_.empty()) buffer_ = pool::Get(kCryptoBufferSize);
  used_ = std::max<size_t>(used_, offset + bytes.size());
  // An empty range has no inclusive end; at offset 0 the value would wrap.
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
  // Bytes 2 and 3 are the low part of the message length: 00 ed is 237, and with the 4-byte header
  // 241, which used_ must equal.
  if (((size_t{buffer_[2]} << 8) | buffer_[3]) + 4 != used_) return Error();
  auto name = ReadClientHello({buffer_.data(), used_});
  if (!name.ok()) return name.error();
  // Set before done_ fires, so that a woken DoSniff finds the name.
  result_ = std::move(*name);
  EndLocked();
  return Error();
}

}  // namespace torvane::sniffer

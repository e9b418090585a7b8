/*
 * Turns fed bytes into TLS records and outgoing data into sealed ones, without touching a socket.
 * Input collects in one buffer, where Next takes records off the front and opens them under the
 * read cipher if one is set; handshake payloads can then go through AddHandshake, which joins
 * messages split across records. On the way out, SealInto fragments and protects, and the size
 * functions share its limits so that callers can reserve exact room. Setting a cipher changes how
 * the very next record is read or written, so keys must be switched exactly at the record
 * boundary.
 */
#include "core/component/tls/record.h"

#include <algorithm>
#include <cstring>

namespace torvane::tls {

// Tries the cheap ways first: a drained buffer restarts at zero, then unread bytes slide to the
// front, and only then does it reallocate. With capacity 100, in_pos_ 60, in_end_ 90 and max 50,
// the 30 unread bytes move down and leave 70 free, so nothing grows. Sliding or growing
// invalidates views into the input that were handed out earlier.
std::span<uint8_t> RecordLayer::ReadRoom(size_t max) {
  max = std::max<size_t>(max, 1);
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
  if (in_cap_ - in_end_ < max && in_pos_ > 0) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_cap_ - in_end_ < max) {
    const size_t cap = in_end_ + max;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (in_end_ > 0) std::memcpy(grown.get(), in_.get(), in_end_);
    in_ = std::move(grown);
    in_cap_ = cap;
  }
  return {in_.get() + in_end_, std::min(max, in_cap_ - in_end_)};
}

// The data must not lie in this layer's own input buffer, since ReadRoom may move or free that
// before the copy.
void RecordLayer::Feed(ByteView data) {
  if (data.empty()) return;
  std::span<uint8_t> room = ReadRoom(data.size());
  std::memcpy(room.data(), data.data(), data.size());
  Commit(data.size());
}

// Checks neither type nor length limit; Next does that. An empty view means either a partial
// header or a partial body.
ByteView RecordLayer::PeekRecord() const {
  ByteView avail = BufferedBytes();
  if (avail.size() < 5) return {};
  const size_t len = static_cast<size_t>(avail[3] << 8 | avail[4]);
  if (avail.size() < 5 + len) return {};
  return avail.subspan(0, 5 + len);
}

void RecordLayer::Unread(ByteView data) {
  if (data.empty()) return;
  // Bytes already consumed leave a gap in front, which is reused when it is large enough: with
  // in_pos_ 30, putting back 20 bytes leaves in_pos_ at 10. Otherwise a new buffer of exactly the
  // needed size is built.
  if (in_pos_ >= data.size()) {
    in_pos_ -= data.size();
    std::memcpy(in_.get() + in_pos_, data.data(), data.size());
    return;
  }
  const size_t rest = Buffered();
  std::unique_ptr<uint8_t[]> grown(new uint8_t[data.size() + rest]);
  std::memcpy(grown.get(), data.data(), data.size());
  if (rest > 0) std::memcpy(grown.get() + data.size(), in_.get() + in_pos_, rest);
  in_ = std::move(grown);
  in_cap_ = data.size() + rest;
  in_pos_ = 0;
  in_end_ = in_cap_;
}

// A failure is reported twice: in the result, and in fail with the alert to send. On nullopt
// nothing is consumed, so the call can be repeated once more bytes are fed.
Result<std::optional<RecordLayer::Record>> RecordLayer::Next(RecordError& fail,
                                                             std::span<uint8_t> into) {
  auto bad = [&](AlertCode a, std::string text) {
    fail = {a, Error::New(std::move(text))};
    return fail.err;
  };
  ByteView avail = BufferedBytes();
  if (avail.size() < 5) return std::optional<Record>();
  const uint8_t type = avail[0];
  const uint16_t len = static_cast<uint16_t>(avail[3] << 8 | avail[4]);
  // The header is judged as soon as its five bytes are there, so a bad type, version or length
  // fails without waiting for the body.
  if (type < 20 || type > 23) return bad(AlertCode::UnexpectedMessage, "tls: unknown record type");
  if (avail[1] != 3)
    return bad(AlertCode::ProtocolVersion, "tls: first record does not look like a TLS handshake");
  // Under TLS 1.2 keys every record type is encrypted; under TLS 1.3 only records whose outer type
  // is application data are.
  const bool tls12 = read_ && read_->TLS12();
  const bool wrapped =
      read_ && (tls12 || type == static_cast<uint8_t>(ContentType::ApplicationData));
  if (len > (read_ ? kMaxCiphertext : kMaxPlaintext))
    return bad(AlertCode::RecordOverflow, "tls: oversized record received");
  if (avail.size() < 5u + len) return std::optional<Record>();
  uint8_t* const record = in_.get() + in_pos_;
  ByteView header(record, 5), body(record + 5, len);
  // The record counts as consumed from here, even if it fails below. The pointers stay good
  // because advancing in_pos_ moves no bytes.
  in_pos_ += 5u + len;
  Record r{static_cast<ContentType>(type), {}};
  if (r.type == ContentType::ChangeCipherSpec) {
    // TLS 1.3: only the compatibility record of the handshake; TLS 1.2: the switch to the
    // negotiated keys, which comes once, before they are in use. It carries one byte, 1.
    if (tls12)
      return bad(AlertCode::UnexpectedMessage, "tls: change_cipher_spec after the keys changed");
    if (len != 1 || body[0] != 1)
      return bad(AlertCode::UnexpectedMessage, "tls: invalid change_cipher_spec record");
    return std::optional<Record>(std::move(r));
  }
  if (!wrapped) {
    if (read_ && r.type != ContentType::Alert)
      return bad(AlertCode::UnexpectedMessage, "tls: unencrypted record after the keys changed");
    if (read_)
      return bad(AlertCode::UnexpectedMessage, "tls: unencrypted alert after the keys changed");
    // Empty application data is let through; an empty record of another type is an error.
    if (len == 0 && r.type != ContentType::ApplicationData)
      return bad(AlertCode::DecodeError, "tls: empty record");
    r.data = body;
    return std::optional<Record>(std::move(r));
  }
  if (tls12) {
    // TLS 1.2: the explicit nonce (GCM) leads; the additional data is the sequence number,
    // type, version and plaintext length; no inner content type.
    const size_t explicit_len = read_->ExplicitNonceLength();
    // Keeps the unsigned subtractions below from wrapping on a short body.
    if (body.size() < explicit_len + RecordCipher::kTagLength)
      return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
    read_->SetExplicitNonce(body.subspan(0, explicit_len));
    uint8_t* const ct = record + 5 + explicit_len;
    const size_t ct_len = body.size() - explicit_len;
    const size_t plain_len = ct_len - RecordCipher::kTagLength;
    uint8_t* const plain = plain_len <= into.size() ? into.data() : ct;
    uint8_t aad[13];
    // The number must be the one this record was sealed under, so it is read before opening; it
    // goes into the additional data big-endian.
    const uint64_t seq = read_->Sequence();
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(plain_len >> 8);
    aad[12] = static_cast<uint8_t>(plain_len);
    if (!read_->OpenTo(ByteView(aad, 13), ct, ct_len, plain))
      return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
    // The ciphertext limit leaves 256 bytes for overhead, more than the record may have used, so
    // the plaintext needs its own check.
    if (plain_len > kMaxPlaintext)
      return bad(AlertCode::RecordOverflow, "tls: oversized record received");
    if (plain_len == 0 && r.type != ContentType::ApplicationData)
      return bad(AlertCode::UnexpectedMessage, "tls: empty record");
    r.data = ByteView(plain, plain_len);
    return std::optional<Record>(std::move(r));
  }
  // Opened into the caller's room when the inner plaintext fits there, else where it lies
  // (the header before it, the additional data, stays as it is).
  if (len < RecordCipher::kTagLength) return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
  // The whole inner plaintext must fit, content type and padding included: 100 bytes of data need
  // at least 101 bytes of room. Otherwise r.data points into the input buffer, so callers must
  // look at where it lies.
  uint8_t* const plain = len - RecordCipher::kTagLength <= into.size() ? into.data() : record + 5;
  if (!read_->OpenTo(header, record + 5, len, plain))
    return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
  // The inner plaintext ends with the real content type and optional zero padding.
  size_t end = len - RecordCipher::kTagLength;
  while (end > 0 && plain[end - 1] == 0) --end;
  // Zeros at the end of the data survive the stripping because the nonzero type byte stands after
  // them. For 'h', 'i', 23, 0, 0 the scan stops at end 3, giving type 23 and two bytes of data.
  if (end == 0) return bad(AlertCode::UnexpectedMessage, "tls: record without a content type");
  if (end - 1 > kMaxPlaintext)
    return bad(AlertCode::RecordOverflow, "tls: oversized record received");
  const uint8_t inner = plain[end - 1];
  if (inner < 21 || inner > 23)
    return bad(AlertCode::UnexpectedMessage, "tls: invalid inner content type");
  r.type = static_cast<ContentType>(inner);
  if (end == 1 && r.type != ContentType::ApplicationData)
    return bad(AlertCode::UnexpectedMessage, "tls: empty record");
  r.data = ByteView(plain, end - 1);
  return std::optional<Record>(std::move(r));
}

// Partial messages wait in hs_buf_ between calls. Each message handed out keeps its 4-byte header:
// a header of 1, 0, 1, 0 means a body of 256 bytes, so 260 are taken. On an error, messages
// completed earlier in the call stay in the list.
Error RecordLayer::AddHandshake(ByteView data, std::vector<Bytes>& messages, RecordError& fail) {
  hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
  for (;;) {
    if (hs_buf_.size() < 4) return Error();
    const size_t len =
        static_cast<size_t>(hs_buf_[1]) << 16 | static_cast<size_t>(hs_buf_[2]) << 8 | hs_buf_[3];
    // Checked before the body has arrived, so an excessive length is not buffered up to first.
    if (len > kMaxHandshakeMessage) {
      fail = {AlertCode::RecordOverflow, Error::New("tls: handshake message too long")};
      return fail.err;
    }
    if (hs_buf_.size() < 4 + len) return Error();
    messages.emplace_back(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
    hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
  }
}

size_t RecordLayer::MaxFragment() const {
  size_t max = kMaxPlaintext;
  // The peer's limit counts the content type byte, hence the minus one: 4097 allows 4096 bytes of
  // data. It applies only once a write key is set, and 0 means no limit was given.
  if (write_ && peer_limit_ > 0) max = std::min<size_t>(max, peer_limit_ - 1u);
  return max;
}

size_t RecordLayer::Overhead() const {
  if (!write_) return 5;
  if (write_->TLS12()) return 5 + write_->ExplicitNonceLength() + RecordCipher::kTagLength;
  return 5 + 1 + RecordCipher::kTagLength;  // the inner content type, then the tag
}

size_t RecordLayer::SealedSize(size_t n) const {
  const size_t max = MaxFragment();
  // Empty data still takes one record, matching the loop in SealInto. Without a key, 20000 bytes
  // need two records and 20010 bytes in all.
  const size_t records = n == 0 ? 1 : (n + max - 1) / max;
  return n + records * Overhead();
}

// The inverse of SealedSize. Without a key, 20000 bytes of room hold one full record of 16389, and
// the remaining 3611 carry 3606, so 19990 bytes fit.
size_t RecordLayer::DataFitting(size_t room) const {
  const size_t max = MaxFragment(), over = Overhead();
  const size_t full = room / (max + over);
  const size_t rest = room - full * (max + over);
  return full * max + (rest > over ? rest - over : 0);
}

// The resize may reallocate, so data must not point into out.
void RecordLayer::Seal(ContentType type, ByteView data, Bytes& out, uint16_t legacy_version) {
  const size_t at = out.size();
  out.resize(at + SealedSize(data.size()));
  SealInto(type, data, out.data() + at, legacy_version);
}

size_t RecordLayer::SealInto(ContentType type, ByteView data, uint8_t* out,
                             uint16_t legacy_version) {
  const size_t max = MaxFragment();
  uint8_t* p = out;
  size_t off = 0;
  // The body runs once even for empty data. Each continue jumps to the loop condition, which is
  // why off is advanced before the branches.
  do {
    const size_t n = std::min(max, data.size() - off);
    const uint8_t* chunk = data.data() + off;
    off += n;
    if (!write_) {
      p[0] = static_cast<uint8_t>(type);
      p[1] = static_cast<uint8_t>(legacy_version >> 8);
      p[2] = static_cast<uint8_t>(legacy_version);
      p[3] = static_cast<uint8_t>(n >> 8);
      p[4] = static_cast<uint8_t>(n);
      if (n > 0) std::memcpy(p + 5, chunk, n);
      p += 5 + n;
      continue;
    }
    if (write_->TLS12()) {
      uint8_t aad[13];
      const uint64_t seq = write_->Sequence();
      for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
      aad[8] = static_cast<uint8_t>(type);
      aad[9] = 3;
      aad[10] = 3;
      aad[11] = static_cast<uint8_t>(n >> 8);
      aad[12] = static_cast<uint8_t>(n);
      const size_t explicit_len = write_->ExplicitNonceLength();
      uint8_t* body = p + 5 + explicit_len;
      write_->SealTo(ByteView(aad, 13), ByteView(chunk, n), {}, body);
      // The explicit nonce is the sequence number the record was sealed under.
      ByteView explicit_nonce = write_->ExplicitNonce().subspan(0, explicit_len);
      // Copied only after sealing, when the cipher holds the nonce of this record.
      if (explicit_len > 0) std::memcpy(p + 5, explicit_nonce.data(), explicit_len);
      const size_t len = explicit_len + n + RecordCipher::kTagLength;
      p[0] = static_cast<uint8_t>(type);
      p[1] = 3;
      p[2] = 3;
      p[3] = static_cast<uint8_t>(len >> 8);
      p[4] = static_cast<uint8_t>(len);
      p += 5 + len;
      continue;
    }
    const size_t clen = n + 1 + RecordCipher::kTagLength;
    // The outer type is fixed and the real one travels encrypted. This header is also the
    // additional data, so it must be complete before SealTo runs.
    p[0] = static_cast<uint8_t>(ContentType::ApplicationData);
    p[1] = 3;
    p[2] = 3;
    p[3] = static_cast<uint8_t>(clen >> 8);
    p[4] = static_cast<uint8_t>(clen);
    // The data and the inner content type after it, sealed from where they lie.
    const uint8_t inner = static_cast<uint8_t>(type);
    write_->SealTo(ByteView(p, 5), ByteView(chunk, n), ByteView(&inner, 1), p + 5);
    p += 5 + clen;
  } while (off < data.size());
  return static_cast<size_t>(p - out);
}

}  // namespace torvane::tls

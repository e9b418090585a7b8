#include "core/component/tls/record.h"

#include <algorithm>

namespace torvane::tls {

void RecordLayer::Feed(ByteView data) {
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > 64 * 1024) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
  in_.insert(in_.end(), data.begin(), data.end());
}

Result<std::optional<RecordLayer::Record>> RecordLayer::Next(RecordError& fail) {
  auto bad = [&](AlertCode a, std::string text) {
    fail = {a, Error::New(std::move(text))};
    return fail.err;
  };
  ByteView avail = BufferedBytes();
  if (avail.size() < 5) return std::optional<Record>();
  const uint8_t type = avail[0];
  const uint16_t len = static_cast<uint16_t>(avail[3] << 8 | avail[4]);
  if (type < 20 || type > 23) return bad(AlertCode::UnexpectedMessage, "tls: unknown record type");
  if (avail[1] != 3)
    return bad(AlertCode::ProtocolVersion, "tls: first record does not look like a TLS handshake");
  const bool tls12 = read_ && read_->TLS12();
  const bool wrapped =
      read_ && (tls12 || type == static_cast<uint8_t>(ContentType::ApplicationData));
  if (len > (read_ ? kMaxCiphertext : kMaxPlaintext))
    return bad(AlertCode::RecordOverflow, "tls: oversized record received");
  if (avail.size() < 5u + len) return std::optional<Record>();
  ByteView header = avail.subspan(0, 5), body = avail.subspan(5, len);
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
    if (len == 0 && r.type != ContentType::ApplicationData)
      return bad(AlertCode::DecodeError, "tls: empty record");
    r.data.assign(body.begin(), body.end());
    return std::optional<Record>(std::move(r));
  }
  Bytes plain;
  if (tls12) {
    // TLS 1.2: the explicit nonce (GCM) leads; the additional data is the sequence number,
    // type, version and plaintext length; no inner content type.
    const size_t explicit_len = read_->ExplicitNonceLength();
    if (body.size() < explicit_len + RecordCipher::kTagLength)
      return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
    read_->SetExplicitNonce(body.subspan(0, explicit_len));
    ByteView ct = body.subspan(explicit_len);
    const size_t plain_len = ct.size() - RecordCipher::kTagLength;
    uint8_t aad[13];
    const uint64_t seq = read_->Sequence();
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(plain_len >> 8);
    aad[12] = static_cast<uint8_t>(plain_len);
    if (!read_->Open(ByteView(aad, 13), ct, plain))
      return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
    if (plain.size() > kMaxPlaintext)
      return bad(AlertCode::RecordOverflow, "tls: oversized record received");
    if (plain.empty() && r.type != ContentType::ApplicationData)
      return bad(AlertCode::UnexpectedMessage, "tls: empty record");
    r.data = std::move(plain);
    return std::optional<Record>(std::move(r));
  }
  if (!read_->Open(header, body, plain)) return bad(AlertCode::BadRecordMAC, "tls: bad record MAC");
  // The inner plaintext ends with the real content type and optional zero padding.
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  if (end == 0) return bad(AlertCode::UnexpectedMessage, "tls: record without a content type");
  if (end - 1 > kMaxPlaintext)
    return bad(AlertCode::RecordOverflow, "tls: oversized record received");
  const uint8_t inner = plain[end - 1];
  if (inner < 21 || inner > 23)
    return bad(AlertCode::UnexpectedMessage, "tls: invalid inner content type");
  r.type = static_cast<ContentType>(inner);
  plain.resize(end - 1);
  if (plain.empty() && r.type != ContentType::ApplicationData)
    return bad(AlertCode::UnexpectedMessage, "tls: empty record");
  r.data = std::move(plain);
  return std::optional<Record>(std::move(r));
}

Error RecordLayer::AddHandshake(ByteView data, std::vector<Bytes>& messages, RecordError& fail) {
  hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
  for (;;) {
    if (hs_buf_.size() < 4) return Error();
    const size_t len =
        static_cast<size_t>(hs_buf_[1]) << 16 | static_cast<size_t>(hs_buf_[2]) << 8 | hs_buf_[3];
    if (len > kMaxHandshakeMessage) {
      fail = {AlertCode::RecordOverflow, Error::New("tls: handshake message too long")};
      return fail.err;
    }
    if (hs_buf_.size() < 4 + len) return Error();
    messages.emplace_back(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
    hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
  }
}

void RecordLayer::Seal(ContentType type, ByteView data, Bytes& out, uint16_t legacy_version) {
  size_t max = kMaxPlaintext;
  if (write_ && peer_limit_ > 0) max = std::min<size_t>(max, peer_limit_ - 1u);
  size_t off = 0;
  do {
    const size_t n = std::min(max, data.size() - off);
    ByteView chunk = data.subspan(off, n);
    off += n;
    if (!write_) {
      out.push_back(static_cast<uint8_t>(type));
      out.push_back(static_cast<uint8_t>(legacy_version >> 8));
      out.push_back(static_cast<uint8_t>(legacy_version));
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), chunk.begin(), chunk.end());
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
      Bytes sealed = write_->Seal(ByteView(aad, 13), chunk);
      ByteView explicit_nonce = write_->ExplicitNonce().subspan(0, write_->ExplicitNonceLength());
      const size_t len = explicit_nonce.size() + sealed.size();
      const uint8_t header[5] = {static_cast<uint8_t>(type), 3, 3, static_cast<uint8_t>(len >> 8),
                                 static_cast<uint8_t>(len)};
      out.insert(out.end(), header, header + 5);
      out.insert(out.end(), explicit_nonce.begin(), explicit_nonce.end());
      out.insert(out.end(), sealed.begin(), sealed.end());
      continue;
    }
    Bytes inner(chunk.begin(), chunk.end());
    inner.push_back(static_cast<uint8_t>(type));
    const size_t clen = inner.size() + RecordCipher::kTagLength;
    uint8_t header[5] = {static_cast<uint8_t>(ContentType::ApplicationData), 3, 3,
                         static_cast<uint8_t>(clen >> 8), static_cast<uint8_t>(clen)};
    Bytes sealed = write_->Seal(ByteView(header, 5), inner);
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), sealed.begin(), sealed.end());
  } while (off < data.size());
}

}  // namespace torvane::tls

// The record connection and the header-masking connection of the encryption layer.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"
#include "core/transport/vless/encryption/encryption.h"

namespace torvane::transport::vless::encryption {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to its file.
const Error ErrNewHandshakeNeeded = Error::Sentinel("new handshake needed");

namespace {

// A read that ends cleanly before the first byte of a record is the end of the stream; one that
// ends inside it is not.
Error ShortRecord(Error err, size_t got) {
  if (got && Is(err, errors::EOF_)) return errors::UnexpectedEOF;
  return err;
}

}  // namespace

// --- XorConn ---

XorConn::XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peer_ctr,
                 size_t out_skip, size_t in_skip)
    : conn_(std::move(conn)) {
  // The skips are bytes that pass unmasked before the first record header. peer_ctr may be null as
  // long as in_skip covers what arrives before SetPeerCTR is called.
  out_.ctr = std::move(ctr);
  out_.skip = out_skip;
  in_.ctr = std::move(peer_ctr);
  in_.skip = in_skip;
}

// The position is kept in d between calls, so a header may be split anywhere: 3 bytes in one call
// and 2 in the next still give one header. For a record of length 20, 5 bytes are XORed and the
// next 20 are left alone. False means that a header byte came up with no key stream set.
bool XorConn::Walk(Direction& d, std::span<uint8_t> b, bool inbound) {
  size_t i = 0;
  while (i < b.size()) {
    if (d.skip) {
      const size_t n = std::min(d.skip, b.size() - i);
      d.skip -= n;
      i += n;
      continue;
    }
    if (!d.ctr) return false;  // a header before the stream is known
    const size_t n = std::min(kHeaderSize - d.header_len, b.size() - i);
    // The copy must hold the unmasked header, since the length is decoded from it: taken before
    // the XOR when sending, after it when receiving.
    if (!inbound) std::memcpy(d.header.data() + d.header_len, b.data() + i, n);
    d.ctr->XorKeyStream(b.data() + i, n);
    if (inbound) std::memcpy(d.header.data() + d.header_len, b.data() + i, n);
    d.header_len += n;
    i += n;
    if (d.header_len == kHeaderSize) {
      // Only the length is used here, not the error. Refusing a bad header is left to
      // CommonConn::Read, which decodes it again.
      d.skip = DecodeHeader(d.header).length;
      d.header_len = 0;
    }
  }
  return true;
}

net::IoResult XorConn::WriteMasked(std::span<uint8_t> b) {
  if (!Walk(out_, b, false)) return {0, Error::New("xor: no key stream for the record header")};
  auto r = conn_->Write(b);
  if (r.err) return {0, r.err};
  return {b.size(), Error()};
}

net::IoResult XorConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return conn_->Write(p);
  // Masking works in place and the caller's bytes are const, so they are copied first.
  pool::Buffer buf = pool::Get(static_cast<int64_t>(p.size()));
  std::memcpy(buf.data(), p.data(), p.size());
  auto r = WriteMasked(buf.span());
  pool::Put(std::move(buf));
  return r;
}

net::IoResult XorConn::Read(std::span<uint8_t> p) {
  auto r = conn_->Read(p);
  // Only the r.n bytes that arrived are walked; anything more would move the key stream out of
  // step with the peer.
  if (r.n && !Walk(in_, p.first(r.n), true))
    return {0, Error::New("xor: no key stream for the record header")};
  return r;
}

// --- CommonConn ---

net::IoResult CommonConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {0, Error()};
  std::lock_guard lk(write_mu_);
  // Looked up once so that each record can be masked right in the buffer below, without the copy
  // XorConn::Write makes.
  auto* xor_conn = dynamic_cast<XorConn*>(conn_.get());
  pool::Buffer buf = pool::Get(kHeaderSize + kMaxPlaintext + kTagSize);
  for (size_t off = 0; off < p.size();) {
    // 10000 bytes go as records of 8192 and 1808. The first has a sealed length of 8208, so its
    // header ends in 20 10.
    const size_t n = std::min(kMaxPlaintext, p.size() - off);
    uint8_t* rec = buf.data();
    const size_t sealed = n + kTagSize;
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(sealed >> 8);
    rec[4] = static_cast<uint8_t>(sealed);
    // Asked before Seal, because Seal increments first: from twelve FF bytes the counter wraps to
    // zero, and that record is the last under the old key.
    const bool at_max = Aead->NonceAtMax();
    Aead->Seal(rec + kHeaderSize, nullptr, p.subspan(off, n), ByteView(rec, kHeaderSize));
    const size_t rec_len = kHeaderSize + sealed;
    // Has to come before the write: the new key derives from the record with its plain header, and
    // WriteMasked changes those header bytes in place.
    if (at_max) Aead = NewAEAD(ByteView(rec, rec_len), UnitedKey, UseAES);
    std::span<uint8_t> out(rec, rec_len);
    Bytes joined;
    // Handshake bytes held back until now leave in the same write as the first record, and only
    // once.
    if (PreWrite) {
      joined = std::move(*PreWrite);
      PreWrite.reset();
      joined.insert(joined.end(), rec, rec + rec_len);
      out = joined;
    }
    net::IoResult r = xor_conn ? xor_conn->WriteMasked(out) : conn_->Write(out);
    if (r.err) {
      pool::Put(std::move(buf));
      return {0, r.err};
    }
    off += n;
  }
  pool::Put(std::move(buf));
  return {p.size(), Error()};
}

// Hands over what Read has decrypted but not delivered. The next Read then starts at a fresh
// record.
std::vector<uint8_t> CommonConn::TakeDecrypted() {
  std::lock_guard lk(read_mu_);
  std::vector<uint8_t> out(input_.begin() + static_cast<std::ptrdiff_t>(input_pos_), input_.end());
  input_.clear();
  input_pos_ = 0;
  return out;
}

net::IoResult CommonConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, Error()};
  std::lock_guard lk(read_mu_);
  if (!PeerAead) {  // a 0-RTT client: the server random comes first
    std::array<uint8_t, 16> random{};
    auto r = net::ReadFull(*conn_, random);
    if (r.err) return {0, ShortRecord(r.err, r.n)};
    // The 16 random bytes are the derivation context of the receiving key. The header key stream
    // also starts from them, so it must be set before the first record header is read.
    PeerAead = NewAEAD(random, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(conn_.get())) x->SetPeerCTR(NewCTR(UnitedKey, random));
  }
  if (PeerPadding) {  // a 1-RTT client: the server's padding record, checked and dropped
    raw_input_.resize(*PeerPadding);
    auto r = net::ReadFull(*conn_, raw_input_);
    if (r.err) return {0, ShortRecord(r.err, r.n)};
    // Opened with the counter nonce, so the padding uses up one counter value even though its
    // content is dropped.
    if (!PeerAead->Open(raw_input_.data(), nullptr, raw_input_, {}))
      return {0, Error::New("cipher: message authentication failed")};
    PeerPadding.reset();
  }
  if (input_pos_ < input_.size()) {
    const size_t n = std::min(p.size(), input_.size() - input_pos_);
    std::memcpy(p.data(), input_.data() + input_pos_, n);
    input_pos_ += n;
    if (input_pos_ == input_.size()) {
      input_.clear();
      input_pos_ = 0;
    }
    return {n, Error()};
  }
  std::array<uint8_t, kHeaderSize> header{};
  auto hr = net::ReadFull(*conn_, header);
  if (hr.err) return {0, ShortRecord(hr.err, hr.n)};
  Header h = DecodeHeader(header);
  if (h.err) {
    // Moving Client out means this path is taken at most once per connection.
    if (auto client = std::move(Client)) {
      // The server no longer holds the ticket this connection resumed: it expires here, so
      // that the next connection runs the full handshake.
      std::unique_lock wl(client->RWLock);
      // The united key starts with the PFS key. The comparison keeps a newer ticket, stored
      // meanwhile by another handshake, from being expired.
      if (!client->PfsKey.empty() && UnitedKey.size() >= client->PfsKey.size() &&
          std::equal(client->PfsKey.begin(), client->PfsKey.end(), UnitedKey.begin()))
        client->Expire = Now();
      return {0, ErrNewHandshakeNeeded};
    }
    return {0, h.err};
  }
  Client.reset();
  raw_input_.resize(h.length);
  auto br = net::ReadFull(*conn_, raw_input_);
  // Passes 1 because the header has been read: an EOF here is inside the record even if no body
  // byte came.
  if (br.err) return {0, ShortRecord(br.err, 1)};
  // At least 1, since DecodeHeader refuses lengths below 17.
  const size_t plain = h.length - kTagSize;
  uint8_t* dst = plain <= p.size() ? p.data() : raw_input_.data();
  std::unique_ptr<AEAD> next;
  if (PeerAead->NonceAtMax()) {
    // Copied before Open, which may decrypt over raw_input_; the next key needs the sealed bytes.
    Bytes whole(header.begin(), header.end());
    whole.insert(whole.end(), raw_input_.begin(), raw_input_.end());
    next = NewAEAD(whole, UnitedKey, UseAES);
  }
  const bool ok = PeerAead->Open(dst, nullptr, raw_input_, header);
  if (next) PeerAead = std::move(next);
  if (!ok) return {0, Error::New("cipher: message authentication failed")};
  if (dst == p.data()) return {plain, Error()};
  // The record was opened in place because it did not fit. With 100 plain bytes and room for 40,
  // 40 are returned now and 60 wait in input_, which is empty at this point.
  std::memcpy(p.data(), raw_input_.data(), p.size());
  input_.assign(raw_input_.begin() + static_cast<std::ptrdiff_t>(p.size()),
                raw_input_.begin() + static_cast<std::ptrdiff_t>(plain));
  input_pos_ = 0;
  return {p.size(), Error()};
}

}  // namespace torvane::transport::vless::encryption

#include "core/transport/shadowtls/data_conn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/component/tls/conn.h"
#include "core/transport/shadowtls/shadowtls.h"

namespace torvane::transport::shadowtls {

namespace {
// Records are gathered up to this many bytes for one write of the connection beneath.
constexpr size_t kWriteBatch = 64 * 1024;

bool TagMatches(RunningHmac& mac, ByteView body) {
  RunningHmac m = mac;
  m.Update(body.subspan(kTagSize));
  Bytes tag = m.Digest(kTagSize);
  if (CRYPTO_memcmp(tag.data(), body.data(), kTagSize) != 0) return false;
  mac = std::move(m);
  return true;
}
}  // namespace

DataConn::DataConn(DataConnConfig config) : c_(std::move(config)), raw_(c_.reader->Conn()) {
  plain_ = std::move(c_.first_read);
}

Error DataConn::NextData(ByteView& data) {
  for (;;) {
    auto next = c_.reader->Next();
    if (!next.ok()) return next.error();
    ByteView record = *next;
    ByteView body = record.subspan(kHeaderSize);
    if (record[0] == kAlert) {
      if (body.size() == 2 && body[1] == 20) return ErrBadRecordMac;
      return Errorf("shadow-tls: remote sent alert %d", body.size() == 2 ? body[1] : 0);
    }
    if (record[0] != kApplicationData) return ErrBadRecord;
    if (c_.leftover_session) {
      // The session's own records: tickets are taken, an alert from the server ends the stream.
      auto taken = c_.leftover_session->OfferRecord(record);
      if (!taken.ok()) return taken.error();
      if (*taken) continue;
      c_.leftover_session.reset();
    }
    if (c_.read_mac) {
      if (body.size() >= kTagSize && TagMatches(*c_.read_mac, body)) {
        c_.read_mac->Update(body.subspan(0, kTagSize));
        c_.leftover_mac.reset();
        body = body.subspan(kTagSize);
      } else if (c_.leftover_mac && body.size() >= kTagSize && TagMatches(*c_.leftover_mac, body)) {
        continue;
      } else {
        // Whoever wrote this does not hold the password: tell it as TLS would, and stop.
        if (write_mu_.try_lock()) {
          raw_->Write(BadRecordMacAlert());
          write_mu_.unlock();
        }
        return ErrBadRecordMac;
      }
    }
    if (body.empty()) continue;
    data = body;
    return Error();
  }
}

net::IoResult DataConn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(read_mu_);
  if (p.empty()) return {};
  if (plain_pos_ < plain_.size()) {
    const size_t n = std::min(p.size(), plain_.size() - plain_pos_);
    std::memcpy(p.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    return {n, Error()};
  }
  if (read_err_) return {0, read_err_};
  ByteView data;
  if (Error e = NextData(data)) {
    // A deadline leaves the record being read where it was; anything else ends the stream.
    if (!e.Timeout()) read_err_ = e;
    return {0, e};
  }
  // Straight from the record into the reader's buffer; what does not fit waits in plain_.
  const size_t n = std::min(p.size(), data.size());
  std::memcpy(p.data(), data.data(), n);
  plain_.assign(data.begin() + static_cast<ptrdiff_t>(n), data.end());
  plain_pos_ = 0;
  return {n, Error()};
}

net::IoResult DataConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(write_mu_);
  if (write_err_) return {0, write_err_};
  if (p.empty()) return {};
  Bytes out;
  const size_t records = p.size() / (kMaxData - kV2TagSize) + 1;
  out.reserve(std::min(p.size(), kWriteBatch + kMaxData) +
              records * (kHeaderSize + kV2TagSize + kTagSize));
  size_t sent = 0, batched = 0;
  const size_t tag = c_.write_mac ? kTagSize : 0;
  while (batched < p.size()) {
    const size_t prefix = c_.first_write_prefix.size();
    const size_t n = std::min(p.size() - batched, kMaxData - tag - prefix);
    ByteView data = p.subspan(batched, n);
    const size_t at = out.size();
    out.resize(at + kHeaderSize + prefix + tag + n);
    uint8_t* r = out.data() + at;
    PutHeader(r, kApplicationData, prefix + tag + n);
    uint8_t* body = r + kHeaderSize;
    if (prefix) {
      std::memcpy(body, c_.first_write_prefix.data(), prefix);
      c_.first_write_prefix.clear();
    }
    if (c_.write_mac) {
      c_.write_mac->Update(data);
      Bytes t = c_.write_mac->Digest(kTagSize);
      c_.write_mac->Update(t);
      std::memcpy(body + prefix, t.data(), kTagSize);
    }
    std::memcpy(body + prefix + tag, data.data(), n);
    batched += n;
    if (out.size() >= kWriteBatch || batched == p.size()) {
      if (Error e = raw_->Write(out).err) {
        write_err_ = e;
        return {sent, e};
      }
      out.clear();
      sent = batched;
    }
  }
  return {p.size(), Error()};
}

}  // namespace torvane::transport::shadowtls

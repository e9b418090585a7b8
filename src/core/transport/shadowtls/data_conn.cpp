#include "core/transport/shadowtls/data_conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/component/tls/conn.h"
#include "core/transport/shadowtls/shadowtls.h"

namespace torvane::transport::shadowtls {

namespace {
// Records are gathered into one pool buffer of this size for one write of the connection
// beneath: a relay's 64 KiB (or a Shadowsocks stream's four sealed chunks) leaves in one write.
constexpr size_t kDataWriteBatch = pool::kMaxClassSize;
constexpr size_t kDataRecordOverhead = kHeaderSize + kV2TagSize + kTagSize;
}  // namespace

DataConn::DataConn(DataConnConfig config)
    : RecordConn(config.reader, std::move(config.first_read)), c_(std::move(config)) {}

Error DataConn::NextData(ByteView& data, bool read) {
  for (;;) {
    auto next = reader_->Next(read);
    if (!next.ok()) return next.error();
    ByteView record = *next;
    if (record.empty()) return Error();  // nothing more received yet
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
      if (c_.read_mac->CheckTagged(body)) {
        c_.read_mac->Update(body.subspan(0, kTagSize));
        c_.leftover_mac.reset();
        body = body.subspan(kTagSize);
      } else if (c_.leftover_mac && c_.leftover_mac->CheckTagged(body)) {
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

net::IoResult DataConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(write_mu_);
  if (write_err_) return {0, write_err_};
  if (p.empty()) return {};
  // From the pool for this write only: an idle stream holds no write buffer.
  pool::Buffer out = pool::Get(kDataWriteBatch);
  size_t used = 0, sent = 0, batched = 0;
  const size_t tag = c_.write_mac ? kTagSize : 0;
  while (batched < p.size()) {
    const size_t prefix = c_.first_write_prefix.size();
    const size_t room = out.size() - used - kDataRecordOverhead;
    const size_t n = std::min({p.size() - batched, kMaxData - tag - prefix, room});
    ByteView data = p.subspan(batched, n);
    uint8_t* r = out.data() + used;
    PutHeader(r, kApplicationData, prefix + tag + n);
    uint8_t* body = r + kHeaderSize;
    if (prefix) {
      std::memcpy(body, c_.first_write_prefix.data(), prefix);
      c_.first_write_prefix.clear();
    }
    std::memcpy(body + prefix + tag, data.data(), n);
    if (c_.write_mac) {
      // The copy is hashed, still in the cache.
      c_.write_mac->Update(ByteView(body + prefix + tag, n));
      c_.write_mac->DigestTo(body + prefix, kTagSize);
      c_.write_mac->Update(ByteView(body + prefix, kTagSize));
    }
    used += kHeaderSize + prefix + tag + n;
    batched += n;
    // A batch that cannot take a worthwhile record more goes out.
    if (out.size() - used < kDataRecordOverhead + 1024 || batched == p.size()) {
      if (Error e = raw_->Write(std::span<const uint8_t>(out.data(), used)).err) {
        write_err_ = e;
        return {sent, e};
      }
      used = 0;
      sent = batched;
    }
  }
  return {p.size(), Error()};
}

}  // namespace torvane::transport::shadowtls

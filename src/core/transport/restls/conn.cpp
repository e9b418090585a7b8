#include "core/transport/restls/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/component/tls/conn.h"

namespace torvane::transport::restls {

namespace {
// Records are gathered up to this many bytes for one write of the connection beneath.
constexpr size_t kWriteBatch = 64 * 1024;
// The padding of an answer that carries no data: 0 to 255 bytes.
size_t AnswerPadding() {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  return r;
}
}  // namespace

Conn::Conn(ConnConfig config)
    : RecordConn(config.reader),
      c_(std::move(config)),
      opener_(c_.key, c_.server_random, !c_.client),
      sealer_(c_.key, c_.server_random, c_.client) {
  // The Finished record goes into the tag of the client's first record, at either end.
  if (!c_.client) read_extra_ = std::move(c_.finished_record);
  c_.finished_record.resize(c_.client ? c_.finished_record.size() : 0);
}

Error Conn::NextData(ByteView& data, bool read) {
  for (;;) {
    ByteView record;
    if (!c_.first_record.empty()) {
      held_ = std::move(c_.first_record);  // kept until the data is copied out
      c_.first_record.clear();
      record = held_;
    } else {
      auto next = reader_->Next(read);
      if (!next.ok()) return next.error();
      record = *next;
      if (record.empty()) return Error();  // nothing more received yet
    }
    ByteView body = record.subspan(kHeaderSize);
    if (record[0] == shadowtls::kAlert)
      return Errorf("restls: remote sent alert %d", body.size() == 2 ? body[1] : 0);
    if (record[0] != shadowtls::kApplicationData) return ErrBadRecord;
    auto opened = opener_.Open(body, read_extra_);
    if (!opened.ok()) {
      if (c_.leftover_session && Is(opened.error(), ErrBadRecordMac)) {
        // A record of the handshake's session (a ticket) that came before the server's first.
        auto taken = c_.leftover_session->OfferRecord(record);
        if (!taken.ok()) return taken.error();
        if (*taken) continue;
      }
      return opened.error();
    }
    read_extra_.clear();
    c_.leftover_session.reset();
    const uint16_t command = opened->command;
    if (command != kCommandNone) {
      if ((command & 0xff00) != kCommandResponse)
        return Errorf("restls: unknown command %x", command);
      // At most 255 answers are owed at a time: a peer cannot pile up more while a write
      // holds the write side.
      uint32_t owed = owed_.load();
      while (!owed_.compare_exchange_weak(owed, std::min<uint32_t>(255, owed + (command & 0xff)))) {
      }
      SendOwed();
    }
    if (opened->data.empty()) continue;
    data = opened->data;
    return Error();
  }
}

size_t Conn::SealNext(ByteView data, Bytes& out) {
  size_t n = 0, padding = 0;
  uint16_t command = kCommandNone;
  if (step_ < c_.script.size()) {
    const ScriptStep& s = c_.script[step_++];
    const size_t room = s.size - kAuthHeaderSize;
    n = std::min(room, data.size());
    padding = room - n;
    command = ResponseCommand(s.responses);
  } else {
    n = std::min(kMaxPayload, data.size());
  }
  sealer_.Seal(data.subspan(0, n), padding, command, out, c_.finished_record);
  c_.finished_record.clear();
  if (owed_.load() > 0) --owed_;  // each record sent answers one
  return n;
}

net::IoResult Conn::Write(std::span<const uint8_t> p) {
  net::IoResult res{p.size(), Error()};
  {
    std::lock_guard lk(write_mu_);
    if (write_err_) return {0, write_err_};
    if (p.empty()) return {};
    Bytes out;
    out.reserve(std::min(p.size(), kWriteBatch) + 2 * (kHeaderSize + kAuthHeaderSize));
    size_t sent = 0, batched = 0;
    while (batched < p.size()) {
      batched += SealNext(p.subspan(batched), out);
      if (out.size() >= kWriteBatch || batched == p.size()) {
        if (Error e = raw_->Write(out).err) {
          write_err_ = e;
          res = {sent, e};
          break;
        }
        out.clear();
        sent = batched;
      }
    }
    if (!res.err) SendOwedLocked();
  }
  if (owed_.load() > 0) SendOwed();  // asked for while this write held the write side
  return res;
}

Error Conn::SendOwedLocked() {
  if (write_err_ || owed_.load() == 0) return write_err_;
  Bytes out;
  while (owed_.load() > 0) {
    --owed_;
    sealer_.Seal({}, AnswerPadding(), kCommandNone, out, c_.finished_record);
    c_.finished_record.clear();
  }
  if (Error e = raw_->Write(out).err) write_err_ = e;
  return write_err_;
}

void Conn::SendOwed() {
  while (owed_.load() > 0) {
    if (!write_mu_.try_lock()) return;  // the writer sends them before it returns
    Error e = SendOwedLocked();
    write_mu_.unlock();
    if (e) {
      owed_ = 0;  // the write side has failed: nothing more goes out
      return;
    }
  }
}

}  // namespace torvane::transport::restls

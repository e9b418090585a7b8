#include "core/transport/shadowtls/data_conn.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/runtime/task.h"
#include "core/component/tls/conn.h"
#include "core/transport/shadowtls/shadowtls.h"

namespace torvane::transport::shadowtls {

namespace {
// Records are gathered into one pool buffer of this size for one write of the connection
// beneath: a relay's 64 KiB (or a Shadowsocks stream's four sealed chunks) leaves in one write.
constexpr size_t kDataWriteBatch = pool::kMaxClassSize;
constexpr size_t kDataRecordOverhead = kHeaderSize + kV2TagSize + kTagSize;
// Batches queued or being written behind a version 3 stream's writes. A write that finds them
// all queued waits until half have gone: one wake of the writer for several batches sent.
constexpr size_t kBehindBatches = 8;
// A batch up to this size on an idle stream is written by the write itself.
constexpr size_t kWriteNowAtMost = 16 * 1024;
}  // namespace

// What the writing task of a version 3 stream shares with the stream (and keeps while it
// runs, so that a stream dropped with records queued still sends them).
struct DataConn::Behind {
  Behind(net::ConnPtr conn, RunningHmac m) : raw(std::move(conn)), mac(std::move(m)) {}

  // Queues a batch of records whose tags are still to be written; waits while two are queued,
  // until the write deadline.
  Error Queue(pool::Buffer batch, size_t used) {
    std::unique_lock lk(mu);
    if (!err && !closed && queued >= kBehindBatches) {
      writer_waits = true;
      for (;;) {
        if (err || closed || queued <= kBehindBatches / 2) break;
        if (deadline != kNoDeadline && Now() >= deadline) break;
        if (deadline == kNoDeadline)
          room.wait(lk);
        else
          room.wait_until(lk, deadline);
      }
      writer_waits = false;
    }
    if (err) return err;
    if (closed) return errors::ClosedPipe;
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Timeout;
    if (!running && used <= kWriteNowAtMost) {
      // A short write on an idle stream (a request, an answer) goes out here: no task to start
      // and wake for it. The stream counts as busy meanwhile, so nothing else writes.
      running = true;
      lk.unlock();
      Error e = Send(batch.data(), used);
      lk.lock();
      running = false;
      if (e && !err) err = e;
      const bool close = close_when_done;
      room.notify_all();
      lk.unlock();
      if (close) raw->Close();
      return e;
    }
    batches.emplace_back(std::move(batch), used);
    ++queued;
    if (running) return Error();
    running = true;
    lk.unlock();
    std::shared_ptr<Behind> self = weak.lock();
    Error started = TryStartTask("shadowtls-write", [self] { self->Run(); });
    if (started) {
      lk.lock();
      running = false;
      batches.clear();
      queued = 0;
      if (!err) err = started;
      room.notify_all();
    }
    return started;
  }

  // Tags and writes the queued batches until none is left.
  void Run() {
    for (;;) {
      std::pair<pool::Buffer, size_t> b;
      {
        std::unique_lock lk(mu);
        if (batches.empty() || err) {
          batches.clear();
          queued = 0;
          running = false;
          const bool close = close_when_done;
          room.notify_all();
          lk.unlock();
          if (close) raw->Close();
          return;
        }
        b = std::move(batches.front());
        batches.pop_front();
      }
      Error e = Send(b.first.data(), b.second);
      b.first.Reset();
      bool wake;
      {
        std::lock_guard lk(mu);
        --queued;
        if (e && !err) err = e;
        wake = e || (writer_waits && queued <= kBehindBatches / 2);
      }
      // Outside the lock: the writer, resumed on another worker, then does not sleep on it.
      if (wake) room.notify_all();
    }
  }

  // Tags the records of a batch and writes it. Each record: header, tag, data; the tag from the
  // MAC fed the data, then fed the tag.
  Error Send(uint8_t* data, size_t used) {
    for (size_t at = 0; at + kHeaderSize + kTagSize <= used;) {
      const size_t len = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
      uint8_t* tag = data + at + kHeaderSize;
      mac.Update(ByteView(tag + kTagSize, len - kTagSize));
      mac.DigestTo(tag, kTagSize);
      mac.Update(ByteView(tag, kTagSize));
      at += kHeaderSize + len;
    }
    std::lock_guard w(raw_mu);
    return raw->Write(std::span<const uint8_t>(data, used)).err;
  }

  // Waits until what was queued has been written (or failed).
  Error Drain() {
    std::unique_lock lk(mu);
    room.wait(lk, [&] { return !running; });
    return err;
  }

  // Ends the stream: later writes fail; the task, when one runs, closes the connection after
  // what is queued (true), bounded by kDrainTimeout.
  bool CloseAfterQueued() {
    std::lock_guard lk(mu);
    closed = true;
    room.notify_all();
    if (!running) return false;
    close_when_done = true;
    raw->SetWriteDeadline(After(kDrainTimeout));
    return true;
  }

  const net::ConnPtr raw;
  RunningHmac mac;  // the task's alone
  Mutex raw_mu;     // writes of the connection beneath (the task's, an alert, CloseWrite)
  std::weak_ptr<Behind> weak;
  std::mutex mu;  // the rest
  CondVar room;
  std::deque<std::pair<pool::Buffer, size_t>> batches;
  size_t queued = 0;                 // batches queued or being written
  TimePoint deadline = kNoDeadline;  // of writes
  bool running = false;
  bool writer_waits = false;  // a write waits for room
  bool closed = false;        // no more writes
  bool close_when_done = false;
  Error err;  // the first write that failed
};

DataConn::DataConn(DataConnConfig config)
    : RecordConn(config.reader, std::move(config.first_read)), c_(std::move(config)) {
  if (c_.write_mac) {
    behind_ = std::make_shared<Behind>(raw_, std::move(*c_.write_mac));
    behind_->weak = behind_;
    c_.write_mac.reset();
  }
  if (c_.read_mac) EnableReadAhead();
}

DataConn::~DataConn() {
  StopReadAhead();
  // What is queued is still sent, within the drain time.
  if (behind_) {
    std::lock_guard lk(behind_->mu);
    if (behind_->running) raw_->SetWriteDeadline(After(kDrainTimeout));
  }
}

Error DataConn::Close() {
  if (behind_ && behind_->CloseAfterQueued()) {
    EndReads();
    return Error();
  }
  return raw_->Close();
}

Error DataConn::Flush() {
  std::lock_guard lk(write_mu_);
  return behind_ ? behind_->Drain() : write_err_;
}

Error DataConn::SetDeadline(TimePoint t) {
  SetWriteDeadline(t);
  return raw_->SetReadDeadline(t);
}

Error DataConn::SetWriteDeadline(TimePoint t) {
  if (behind_) {
    std::lock_guard lk(behind_->mu);
    behind_->deadline = t;
    behind_->room.notify_all();
  }
  return raw_->SetWriteDeadline(t);
}

Error DataConn::CloseWrite() {
  std::lock_guard lk(write_mu_);
  if (!behind_) return raw_->CloseWrite();
  (void)behind_->Drain();
  std::lock_guard w(behind_->raw_mu);
  return raw_->CloseWrite();
}

void DataConn::TryAlert() {
  Mutex& mu = behind_ ? behind_->raw_mu : write_mu_;
  if (mu.try_lock()) {
    raw_->Write(BadRecordMacAlert());
    mu.unlock();
  }
}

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
        TryAlert();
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
  if (behind_) {
    // Records laid out with room for their tags, queued a batch at a time.
    size_t queued = 0;
    while (queued < p.size()) {
      pool::Buffer out = pool::Get(kDataWriteBatch);
      size_t used = 0, batched = queued;
      while (batched < p.size() && out.size() - used >= kDataRecordOverhead + 1024) {
        const size_t n = std::min(
            {p.size() - batched, kMaxData - kTagSize, out.size() - used - kHeaderSize - kTagSize});
        PutHeader(out.data() + used, kApplicationData, kTagSize + n);
        std::memcpy(out.data() + used + kHeaderSize + kTagSize, p.data() + batched, n);
        used += kHeaderSize + kTagSize + n;
        batched += n;
      }
      if (Error e = behind_->Queue(std::move(out), used)) return {queued, e};
      queued = batched;
    }
    return {p.size(), Error()};
  }
  if (write_err_) return {0, write_err_};
  if (p.empty()) return {};
  // From the pool for this write only: an idle stream holds no write buffer.
  pool::Buffer out = pool::Get(kDataWriteBatch);
  size_t used = 0, sent = 0, batched = 0;
  while (batched < p.size()) {
    const size_t prefix = c_.first_write_prefix.size();
    const size_t room = out.size() - used - kDataRecordOverhead;
    const size_t n = std::min({p.size() - batched, kMaxData - prefix, room});
    ByteView data = p.subspan(batched, n);
    uint8_t* r = out.data() + used;
    PutHeader(r, kApplicationData, prefix + n);
    uint8_t* body = r + kHeaderSize;
    if (prefix) {
      std::memcpy(body, c_.first_write_prefix.data(), prefix);
      c_.first_write_prefix.clear();
    }
    std::memcpy(body + prefix, data.data(), n);
    used += kHeaderSize + prefix + n;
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

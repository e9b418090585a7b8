#pragma once
// A stream carried in the application-data records of a TLS-looking connection (the data
// streams of ShadowTLS and Restls): the reading half, the calls handed to the connection
// beneath, and the lock of the writing half, whose framing is the subclass's.
//
// A read hands out the data of the next record and then of every further record already
// received whole, as much as the caller's buffer takes, so that a reader with a large buffer
// gets a whole receive's worth at once. What the buffer cannot take stays in the reader's
// buffer for the next read. An idle stream holds no receive buffer.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/shadowtls/records.h"

namespace torvane::transport::shadowtls {

class RecordConn : public net::Conn {
 public:
  net::IoResult Read(std::span<uint8_t> p) final;
  Error Close() override { return raw_->Close(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return raw_; }
  bool CanCloseWrite() const override { return raw_->CanCloseWrite(); }
  Error CloseWrite() override {
    std::lock_guard lk(write_mu_);
    return raw_->CloseWrite();
  }
  // Data held back reads at once; otherwise the connection beneath is waited on.
  Error WaitReadable() override;
  // The memory the read-ahead holds for reads to come (diagnostics and tests).
  size_t ReadAheadHeld();

 protected:
  // first: data already taken from the connection's first record, read before any record.
  RecordConn(std::shared_ptr<RecordReader> reader, Bytes first = {});

  // The data of the next record that carries some: a view valid until the next call. With
  // read false only records already received are looked at; data then stays empty when
  // none is there. Called under the read lock.
  virtual Error NextData(ByteView& data, bool read) = 0;

  // Ends reads while the connection beneath stays open a while (a subclass still sending what
  // it queued): a waiting read returns at once, later ones fail, with "use of closed network
  // connection".
  void EndReads();

  // Read-ahead, for a subclass whose records cost work to open (version 3's tags): once a
  // stream has carried kReadAheadAfter bytes, a task of its own reads and opens the records
  // that follow (up to kReadAheadBytes ahead of the reader) while the reader works on the data
  // it took, so that the two run side by side. Reads then take the task's data in order, then
  // its error; a deadline stops the task (the reader gets the timeout) and reads go on as
  // before. The subclass's destructor calls StopReadAhead before its state goes.
  void EnableReadAhead() { read_ahead_ = true; }
  void StopReadAhead();

  std::shared_ptr<RecordReader> reader_;
  net::ConnPtr raw_;
  Mutex write_mu_;  // held by the subclass's writes

 private:
  Mutex read_mu_;
  Bytes first_;
  ByteView pending_;  // data of the last record not yet handed out
  Error read_err_;
  std::atomic<bool> reads_ended_{false};

  // Under read_mu_: takes what the read-ahead task gave; false when it has stopped and gave
  // nothing more (then the record layer is read here again).
  bool ReadAhead(std::span<uint8_t> p, net::IoResult& out);
  void StartReadAhead();
  void ReadAheadLoop();
  // Wakes the readers waiting while the task holds data for them (it is about to wait).
  void WakeReadersOfHeld();
  bool read_ahead_ = false;
  uint64_t handed_ = 0;  // bytes read before the task started (read_mu_)
  std::mutex ahead_mu_;  // the rest
  CondVar ahead_cv_;
  // What the task opened: the data of the records of one receive, where they were received (the
  // receive buffer handed over), or copied out when they fill little of it.
  struct Ahead {
    pool::Buffer buf;
    std::vector<ByteView> parts;  // in buf, in order; never changed once queued
    size_t held = 0;              // what the entry counts against kReadAheadBytes
  };
  std::deque<Ahead> ahead_;  // the task appends, reads take from the front
  size_t ahead_part_ = 0;    // the first entry's parts that reads took whole
  size_t ahead_at_ = 0;      // and the bytes they took of the next
  size_t ahead_held_ = 0;    // the memory the entries hold, buffers counted whole
  bool ahead_running_ = false, ahead_stop_ = false;
  // Who waits on ahead_cv_: readers for the task's data, the task for room. A hand-off wakes
  // only a side that waits, and the task only once half of what it read ahead was taken.
  int ahead_readers_waiting_ = 0;
  bool ahead_task_waits_ = false;
  Error ahead_err_;
};

}  // namespace torvane::transport::shadowtls

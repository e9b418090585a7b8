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
#include <memory>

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

  std::shared_ptr<RecordReader> reader_;
  net::ConnPtr raw_;
  Mutex write_mu_;  // held by the subclass's writes

 private:
  Mutex read_mu_;
  Bytes first_;
  ByteView pending_;  // data of the last record not yet handed out
  Error read_err_;
  std::atomic<bool> reads_ended_{false};
};

}  // namespace torvane::transport::shadowtls

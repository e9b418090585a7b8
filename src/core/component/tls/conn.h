#pragma once
// A TLS connection over any stream connection: the engine's client handshake driven over a
// record layer, as a net::Conn. Reads and writes may come from two tasks at once (a relay
// does): no lock is held across a raw read by a writer or across a raw write by a reader.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/net/conn.h"
#include "core/common/net/write_size.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/component/tls/handshake.h"
#include "core/component/tls/record.h"
#include "core/component/tls/server.h"

namespace torvane::tls {

class Conn final : public net::Conn, public net::WriteSizeHint {
 public:
  // The most sealed bytes one raw write carries (a pool size class), and the most one raw
  // read asks for (two full records; four while a stream is busy and its reader's buffer holds
  // three).
  static constexpr size_t kWriteBatch = 64 * 1024;
  static constexpr size_t kReadChunk = 2 * (kMaxCiphertext + 5);
  static constexpr size_t kLargeReadChunk = 2 * kReadChunk;

  Conn(net::ConnPtr raw, std::shared_ptr<const ClientConfig> config);
  Conn(net::ConnPtr raw, std::unique_ptr<tls::Handshake> handshake);
  ~Conn() override;

  // Runs the handshake; bounded by the caller (a context or a deadline on the raw conn).
  Error Handshake();

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  // Sends close_notify: the peer reads the end of the stream, reads here go on.
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return raw_; }
  // The data whose records fill one full-sized segment of the socket below.
  size_t PreferredWriteSize() const override;

  // What the handshake agreed (version, suite, group, ALPN, peer certificates ...).
  ConnectionState State() const;
  // RFC 8446 section 7.5.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                     size_t length) const;
  // Sends a KeyUpdate; with request_peer the peer answers with one of its own.
  Error UpdateKeys(bool request_peer);
  // Decrypted bytes not read yet, and received bytes not decrypted yet (handed out once each,
  // for callers that take over the raw connection).
  Bytes TakeUnreadPlaintext();
  Bytes TakeUndecrypted();
  const net::ConnPtr& Raw() const { return raw_; }
  // For a caller that reads the raw connection itself after the handshake and meets a record
  // that may be this session's (a ticket the server sent late): the record (header included) is
  // opened under the current read key and, when it authenticates, processed as a read would
  // (true; application data in it is dropped). When it does not, nothing changed (false), so
  // the caller may try it again in another form. Only while nothing is buffered undecrypted.
  Result<bool> OfferRecord(ByteView record);
  // With on, a read hands out at most one record's plaintext, so that what follows that record
  // stays undecrypted: for a caller that takes the raw connection over after an in-band switch
  // (the bytes after it are no records of this layer). Otherwise a read fills its buffer from
  // every record already received.
  void SetOneRecordPerRead(bool on) { one_record_.store(on); }

 private:
  // Applies the handshake's actions; records to send are queued in out_ (under mu_).
  Error ApplyActions();
  // After a failed step that queued no message: the key change (and change_cipher_spec) its
  // alert goes out under (a client that turns down a server's ECH rejection).
  void ApplyWriteKeys();
  // Reads and processes records until plaintext or the handshake's next step is there.
  Error ReadRecords(bool handshake);
  Error ProcessRecord(RecordLayer::Record& r);
  Error Fatal(AlertCode a, Error e);
  Error FlushLocked();  // under write_mu_
  void FlushFromReader();

  net::ConnPtr raw_;
  mutable std::mutex mu_;  // short sections: the record layer, the handshake, out_, plain_
  std::unique_ptr<tls::Handshake> hs_;
  RecordLayer rl_;
  Bytes out_;    // sealed records not yet written
  Bytes plain_;  // decrypted application data not yet read
  size_t plain_pos_ = 0;
  // During a Read: the reader's buffer, which decrypted application data fills first.
  uint8_t* direct_ = nullptr;
  size_t direct_room_ = 0, direct_n_ = 0;
  bool read_filled_ = false;  // the last raw read filled its room (under read_mu_)
  Error read_err_;            // sticky: a fatal error, or EOF after close_notify
  Error write_err_;
  bool sent_ccs_ = false;
  bool sent_close_ = false;
  bool first_hello_ = true;
  Mutex read_mu_;   // held across raw reads
  Mutex write_mu_;  // held across raw writes
  std::atomic<bool> flush_wanted_{false};
  std::atomic<bool> one_record_{false};
  std::function<std::optional<Bytes>(ByteView)> retry_record_;  // ClientConfig::retry_record
};

// Wraps raw in the engine's TLS client and runs the handshake under ctx. On failure raw is
// left open for the caller.
Result<std::shared_ptr<Conn>> Client(const ContextPtr& ctx, const net::ConnPtr& raw,
                                     std::shared_ptr<const ClientConfig> config);

// Runs the server handshake on raw under ctx (the caller also bounds it with a deadline when
// the peer is not trusted to finish). On failure raw is left open for the caller.
Result<std::shared_ptr<Conn>> Server(const ContextPtr& ctx, const net::ConnPtr& raw,
                                     std::shared_ptr<const ServerConfig> config);

}  // namespace torvane::tls

/*
 * Runs a handshake state machine and a record layer over one raw connection. ProcessRecord routes
 * each opened record to the handshake, the error state or the reader's plaintext, and the
 * handshake answers with actions that install keys or seal records into out_. FlushLocked and
 * Write empty out_ under write_mu_, so records reach the raw connection in the order they were
 * sealed. Locks nest as read_mu_, then write_mu_, then mu_, and mu_ is released before a raw read
 * or write.
 */
#include "core/component/tls/conn.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/pool/pool.h"

namespace torvane::tls {

std::string AlertText(AlertCode code) {
  switch (code) {
    case AlertCode::CloseNotify: return "close notify";
    case AlertCode::UnexpectedMessage: return "unexpected message";
    case AlertCode::BadRecordMAC: return "bad record MAC";
    case AlertCode::RecordOverflow: return "record overflow";
    case AlertCode::HandshakeFailure: return "handshake failure";
    case AlertCode::BadCertificate: return "bad certificate";
    case AlertCode::UnsupportedCertificate: return "unsupported certificate";
    case AlertCode::CertificateRevoked: return "revoked certificate";
    case AlertCode::CertificateExpired: return "expired certificate";
    case AlertCode::CertificateUnknown: return "unknown certificate";
    case AlertCode::IllegalParameter: return "illegal parameter";
    case AlertCode::UnknownCA: return "unknown certificate authority";
    case AlertCode::AccessDenied: return "access denied";
    case AlertCode::DecodeError: return "error decoding message";
    case AlertCode::DecryptError: return "error decrypting message";
    case AlertCode::ProtocolVersion: return "protocol version not supported";
    case AlertCode::InsufficientSecurity: return "insufficient security level";
    case AlertCode::InternalError: return "internal error";
    case AlertCode::InappropriateFallback: return "inappropriate fallback";
    case AlertCode::UserCanceled: return "user canceled";
    case AlertCode::MissingExtension: return "missing extension";
    case AlertCode::UnsupportedExtension: return "unsupported extension";
    case AlertCode::UnrecognizedName: return "unrecognized name";
    case AlertCode::BadCertificateStatusResponse: return "bad certificate status response";
    case AlertCode::UnknownPSKIdentity: return "unknown PSK identity";
    case AlertCode::CertificateRequired: return "certificate required";
    case AlertCode::NoApplicationProtocol: return "no application protocol";
    case AlertCode::ECHRequired: return "encrypted client hello required";
  }
  // Reached by a value without a case: ProcessRecord casts the peer's byte to the enum unchecked,
  // so byte 200 gives "alert(200)".
  return "alert(" + std::to_string(static_cast<int>(code)) + ")";
}

// config is copied into the handshake, not moved, because the body still reads retry_record from
// it afterwards.
Conn::Conn(net::ConnPtr raw, std::shared_ptr<const ClientConfig> config)
    : Conn(std::move(raw), std::make_unique<ClientHandshake>(config)) {
  retry_record_ = config->retry_record;
}
Conn::Conn(net::ConnPtr raw, std::unique_ptr<tls::Handshake> handshake)
    : raw_(std::move(raw)), hs_(std::move(handshake)) {
  // A server starts with this off, so its handshake records all carry the TLS 1.2 record version.
  first_hello_ = hs_->IsClient();
}
Conn::~Conn() = default;

// Queues the alert without writing it. ReadRecords flushes out_ before it reports read_err_, which
// is how the peer gets to hear the reason.
Error Conn::Fatal(AlertCode a, Error e) {
  // Under mu_: the alert goes out with whatever is queued; later calls see the error.
  if (!sent_close_) {
    // Level 2 is fatal; the second byte is the alert's code.
    const uint8_t alert[2] = {2, static_cast<uint8_t>(a)};
    rl_.Seal(ContentType::Alert, ByteView(alert, 2), out_);
    sent_close_ = true;
  }
  read_err_ = write_err_ = e;
  return e;
}

// Called under mu_ after a handshake step. The order of the actions matters: Send seals under the
// write key installed at that moment, so a key change moved ahead of a message would encrypt it
// under the wrong key.
Error Conn::ApplyActions() {
  for (Action& a : hs_->TakeActions()) {
    switch (a.kind) {
      case Action::Kind::Send:
        rl_.Seal(ContentType::Handshake, a.data, out_, first_hello_ ? 0x0301 : kVersionTLS12);
        first_hello_ = false;
        break;
      case Action::Kind::ChangeCipherSpec:
        // Sent at most once, and not after write protection is on, because this record travels
        // unencrypted.
        if (!sent_ccs_ && !rl_.WriteProtected()) {
          const uint8_t one = 1;
          rl_.Seal(ContentType::ChangeCipherSpec, ByteView(&one, 1), out_);
          sent_ccs_ = true;
        }
        break;
      case Action::Kind::ReadSecret:
        // Leftover handshake bytes came under the old key and would be completed by bytes under
        // the new one, so a key change must fall on a message boundary.
        if (rl_.HandshakePending())
          return Fatal(AlertCode::UnexpectedMessage,
                       Error::New("tls: handshake message spans a key change"));
        rl_.SetReadCipher(RecordCipher::FromSecret(*a.suite, a.data));
        break;
      case Action::Kind::ReadKey12:
      case Action::Kind::WriteKey12: {
        // The data is one block, the key first: with key_len 16 and 20 bytes of data, 16 go in as
        // the key and the last 4 as the next argument.
        const size_t k = a.suite->key_len;
        auto c = RecordCipher::FromKey(*a.suite, ByteView(a.data).subspan(0, k),
                                       ByteView(a.data).subspan(k), true);
        if (a.kind == Action::Kind::ReadKey12) {
          if (rl_.HandshakePending())
            return Fatal(AlertCode::UnexpectedMessage,
                         Error::New("tls: handshake message spans a key change"));
          rl_.SetReadCipher(std::move(c));
        } else {
          rl_.SetWriteCipher(std::move(c));
        }
        break;
      }
      case Action::Kind::WriteSecret:
        rl_.SetWriteCipher(RecordCipher::FromSecret(*a.suite, a.data));
        // The peer's size limit is applied with the application write key; a key installed earlier
        // in the handshake leaves the limit as it was.
        if (hs_->Done() || a.level == Level::Application)
          rl_.SetPeerLimit(hs_->State().peer_record_size_limit);
        break;
    }
  }
  return Error();
}

// Used in place of ApplyActions when a step has failed. It must run before Fatal, which seals the
// alert under the current write key. Actions for read keys and TLS 1.2 keys are taken and dropped.
void Conn::ApplyWriteKeys() {
  std::vector<Action> actions = hs_->TakeActions();
  // A step that queued messages and then failed sent none of them: its keys are not the peer's.
  for (const Action& a : actions)
    if (a.kind == Action::Kind::Send) return;
  for (Action& a : actions) {
    if (a.kind == Action::Kind::WriteSecret)
      rl_.SetWriteCipher(RecordCipher::FromSecret(*a.suite, a.data));
    else if (a.kind == Action::Kind::ChangeCipherSpec && !sent_ccs_ && !rl_.WriteProtected()) {
      const uint8_t one = 1;
      rl_.Seal(ContentType::ChangeCipherSpec, ByteView(&one, 1), out_);
      sent_ccs_ = true;
    }
  }
}

// The queue is swapped out under mu_ and written without it, so a reader can go on queueing
// records while the raw write blocks. An empty queue makes no raw write.
Error Conn::FlushLocked() {
  Bytes out;
  {
    std::lock_guard lk(mu_);
    out.swap(out_);
  }
  if (out.empty()) return Error();
  return raw_->Write(out).err;
}

// Never waits for a writer, since that could stall reading behind a write the peer is not
// draining. The flag goes up before try_lock, so a Write or CloseWrite holding the lock finds it
// after unlocking and flushes in this caller's place.
void Conn::FlushFromReader() {
  for (;;) {
    flush_wanted_.store(true);
    if (!write_mu_.try_lock()) return;  // the writer sends the queue before it returns
    flush_wanted_.store(false);
    Error e = FlushLocked();
    write_mu_.unlock();
    // Another caller may have raised the flag and missed the lock while this one held it; going
    // round again sends what it queued.
    if (e || !flush_wanted_.load()) return;
  }
}

// Called under mu_. An error returned here is already stored in read_err_, so ReadRecords just
// leaves its loop and picks it up from there.
Error Conn::ProcessRecord(RecordLayer::Record& r) {
  switch (r.type) {
    case ContentType::ChangeCipherSpec:
      if (hs_->Done())
        return Fatal(AlertCode::UnexpectedMessage,
                     Error::New("tls: change_cipher_spec after the handshake"));
      if (hs_->ExpectsChangeCipherSpec()) {
        if (Error e = hs_->ReceiveChangeCipherSpec()) return Fatal(hs_->FailAlert(), e);
        return ApplyActions();
      }
      // Before the handshake ends, one that is not expected is dropped without effect.
      return Error();
    case ContentType::Alert: {
      if (r.data.size() != 2)
        return Fatal(AlertCode::DecodeError, Error::New("tls: malformed alert"));
      const auto code = static_cast<AlertCode>(r.data[1]);
      if (code == AlertCode::CloseNotify) {
        // Only the reading side ends: write_err_ stays clear, so a peer that has finished sending
        // can still be written to.
        read_err_ = errors::EOF_;
        return read_err_;
      }
      if (code == AlertCode::UserCanceled && r.data[0] == 1) return Error();  // a warning, ignored
      read_err_ = write_err_ = Error::New("remote error: tls: " + AlertText(code));
      sent_close_ = true;  // no alert in answer to an alert
      return read_err_;
    }
    case ContentType::Handshake: {
      // A record may complete several messages or none. Actions are applied after each message, so
      // a key change caused by one is in force before the next is handled.
      std::vector<Bytes> messages;
      RecordError fail;
      if (Error e = rl_.AddHandshake(r.data, messages, fail)) return Fatal(fail.alert, e);
      for (const Bytes& m : messages) {
        if (Error e = hs_->Receive(m)) {
          // A failing step may have installed the keys its alert goes out under.
          ApplyWriteKeys();
          return Fatal(hs_->FailAlert(), e);
        }
        if (Error e = ApplyActions()) return e;
      }
      return Error();
    }
    case ContentType::ApplicationData:
      if (!hs_->Done())
        return Fatal(AlertCode::UnexpectedMessage,
                     Error::New("tls: application data before the handshake completed"));
      if (rl_.HandshakePending())
        return Fatal(AlertCode::UnexpectedMessage,
                     Error::New("tls: application data inside a handshake message"));
      // The reader's buffer is used only when plain_ has been read to its end; otherwise this
      // record would overtake older bytes.
      if (plain_pos_ == plain_.size()) {
        plain_.clear();
        plain_pos_ = 0;
        // Opened straight into the reader's buffer already.
        if (!r.data.empty() && r.data.data() == direct_ + direct_n_) {
          direct_n_ += r.data.size();
          return Error();
        }
        // A reader's own buffer takes what fits; the rest waits in plain_, after it.
        const size_t n = std::min(r.data.size(), direct_room_ - direct_n_);
        // With room for 1000 bytes, 300 filled and a 900-byte record, 700 are copied and 200 go to
        // plain_. Outside a Read both counters are 0, so everything goes to plain_.
        if (n > 0) {
          std::memcpy(direct_ + direct_n_, r.data.data(), n);
          direct_n_ += n;
          r.data = r.data.subspan(n);
        }
      }
      plain_.insert(plain_.end(), r.data.begin(), r.data.end());
      return Error();
  }
  return Error();
}

// Under read_mu_: reads the raw connection until the handshake advances (handshake) or
// plaintext is there.
Error Conn::ReadRecords(bool handshake) {
  // Plaintext for the reader: in its own buffer, or (once that is full) queued in plain_.
  auto have_plain = [&] { return plain_pos_ < plain_.size() || direct_n_ > 0; };
  // Each round handles the records already buffered, flushes what they queued, tests for an error
  // or progress, and only then blocks in a raw read. Flushing before the test lets an alert or the
  // last handshake message leave before this returns.
  for (;;) {
    bool pending_out = false;
    {
      std::lock_guard lk(mu_);
      if (read_err_) return read_err_;
      for (;;) {
        RecordError fail;
        // A protected handshake record that does not open may be offered in another form.
        Bytes as_came;
        // The copy is made before Next runs, so the hook is given the record as it was received.
        // Without a hook nothing is copied.
        if (retry_record_ && !hs_->Done() && rl_.ReadProtected()) {
          ByteView r = rl_.PeekRecord();
          as_came.assign(r.begin(), r.end());
        }
        // While nothing is queued before it, a record opens straight into the reader's buffer.
        std::span<uint8_t> into;
        if (!handshake && direct_ && plain_pos_ == plain_.size())
          into = std::span<uint8_t>(direct_ + direct_n_, direct_room_ - direct_n_);
        auto next = rl_.Next(fail, into);
        // The hook gets one try per record: the result of the second Next stands. If it declines,
        // the first failure does.
        if (!next.ok() && !as_came.empty() && fail.alert == AlertCode::BadRecordMAC) {
          if (std::optional<Bytes> other = retry_record_(as_came)) {
            rl_.Unread(*other);
            fail = {};
            next = rl_.Next(fail);
          }
        }
        if (!next.ok()) {
          Fatal(fail.alert, next.error());
          break;
        }
        if (!*next) break;
        if (Error e = ProcessRecord(**next)) break;
        // Application data that came with the last handshake record stays in the record layer
        // until a Read takes it.
        if (handshake && hs_->Done()) break;
        // Records already here go on filling the reader's buffer until it is full; or one
        // record at a time, when what follows may not be records of this layer.
        if (!handshake && have_plain() &&
            (one_record_.load(std::memory_order_relaxed) || plain_pos_ < plain_.size() ||
             direct_n_ == direct_room_))
          break;
      }
      pending_out = !out_.empty();
    }
    if (pending_out) {
      // The handshake may wait for write_mu_ and fails when its write fails. A later read hands
      // the job to FlushFromReader and does not wait.
      if (handshake) {
        std::lock_guard w(write_mu_);
        if (Error e = FlushLocked()) {
          std::lock_guard lk(mu_);
          return read_err_ ? read_err_ : e;
        }
      } else {
        FlushFromReader();
      }
    }
    {
      std::lock_guard lk(mu_);
      if (read_err_) return read_err_;
      if (handshake && hs_->Done()) return Error();
      if (!handshake && have_plain()) return Error();
    }
    // Only this reader (under read_mu_) touches the record layer's input, so the raw read
    // goes straight into it without mu_.
    std::span<uint8_t> room;
    {
      std::lock_guard lk(mu_);
      // A busy stream (the last read filled its room) read into a large buffer takes up to
      // kLargeReadChunk at once: fewer reads, each opened straight into the reader's buffer.
      size_t want = kReadChunk;
      // With TLS's plaintext limit of 16384 the threshold is 49152 bytes, so an empty 64 KiB
      // buffer qualifies and a 32 KiB one does not.
      if (!handshake && read_filled_ && direct_room_ - direct_n_ >= 3 * kMaxPlaintext)
        want = kLargeReadChunk;
      room = rl_.ReadRoom(want);
    }
    auto r = raw_->Read(room);
    if (r.n > 0) {
      std::lock_guard lk(mu_);
      rl_.Commit(r.n);
      read_filled_ = r.n == room.size();
      continue;
    }
    Error e = r.err ? r.err : errors::EOF_;
    // A raw end of stream without close_notify is a truncated stream, so it is reported as
    // unexpected EOF. A read of 0 bytes without an error counts as the end too.
    if (Is(e, errors::EOF_))
      e = handshake ? Errorf("tls: handshake: %w", errors::UnexpectedEOF) : errors::UnexpectedEOF;
    return e;
  }
}

// Start and its actions queue the opening messages, the flush sends them, and ReadRecords does the
// rest. When nothing was queued the flush writes nothing.
Error Conn::Handshake() {
  {
    std::lock_guard lk(mu_);
    if (Error e = hs_->Start()) return e;
    if (Error e = ApplyActions()) return e;
  }
  {
    std::lock_guard w(write_mu_);
    if (Error e = FlushLocked()) return e;
  }
  std::lock_guard r(read_mu_);
  return ReadRecords(true);
}

net::IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard r(read_mu_);
  if (p.empty()) return {};
  auto take = [&]() -> size_t {
    size_t n = std::min(p.size(), plain_.size() - plain_pos_);
    std::copy_n(plain_.begin() + static_cast<ptrdiff_t>(plain_pos_), n, p.begin());
    plain_pos_ += n;
    return n;
  };
  {
    std::lock_guard lk(mu_);
    // Leftover bytes are returned at once, without waiting for more to fill p.
    if (plain_pos_ < plain_.size()) return {take(), Error()};
    // Application data goes straight into p while it fits.
    direct_ = p.data();
    direct_room_ = p.size();
    direct_n_ = 0;
  }
  Error e = ReadRecords(false);
  std::lock_guard lk(mu_);
  // The pointer is cleared before returning because p belongs to the caller again; a stale one
  // would let a later record be written there.
  const size_t n = direct_n_;
  direct_ = nullptr;
  direct_room_ = direct_n_ = 0;
  // Data takes precedence over an error that came behind it. Such an error is in read_err_ and is
  // returned once the plaintext is used up.
  if (n > 0) return {n, Error()};
  if (plain_pos_ < plain_.size()) return {take(), Error()};
  return {0, e ? e : errors::EOF_};
}

net::IoResult Conn::Write(std::span<const uint8_t> p) {
  net::IoResult res;
  {
    std::lock_guard w(write_mu_);
    // Records are sealed in place into one pooled buffer, at most kWriteBatch bytes of them
    // at a time, each batch one write: a large write takes no fresh memory and a write needs
    // no buffer once it returns.
    pool::Buffer buf;
    size_t sent = 0;  // bytes of p whose records were written
    Error e;
    // The body runs at least once, so an empty write still sends queued records and reports a
    // stored error.
    do {
      Bytes queued;  // records a reader queued: they go first
      size_t n = 0, sealed = 0;
      {
        std::lock_guard lk(mu_);
        if (write_err_) {
          e = write_err_;
          break;
        }
        if (sent_close_) {
          e = Error::New("tls: protocol is shutdown");
          break;
        }
        // Taking the queue and sealing new data in one section under mu_ keeps the wire order
        // equal to the sealing order, which the record sequence numbers depend on.
        queued.swap(out_);
        if (sent < p.size()) {
          if (buf.capacity() == 0)
            buf = pool::Get(
                static_cast<int64_t>(std::min(kWriteBatch, rl_.SealedSize(p.size() - sent))));
          n = std::min(p.size() - sent, rl_.DataFitting(buf.capacity()));
          sealed = rl_.SealInto(ContentType::ApplicationData, p.subspan(sent, n), buf.data());
        }
      }
      if (!queued.empty())
        if ((e = raw_->Write(queued).err)) break;
      if (sealed > 0)
        if ((e = raw_->Write(std::span<const uint8_t>(buf.data(), sealed)).err)) break;
      sent += n;
    } while (sent < p.size());
    // A failed batch is not counted: if 60000 of 100000 bytes went out and the next batch fails,
    // the result is 60000 with the error.
    res = {e ? sent : p.size(), e};
  }
  if (flush_wanted_.load()) FlushFromReader();  // records a reader queued meanwhile
  return res;
}

Error Conn::CloseWrite() {
  Error err;
  {
    std::lock_guard w(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (!sent_close_) {
        // Level 1 is a warning and code 0 is close_notify. Once sent_close_ is set, Write refuses
        // new data and a second call here only flushes.
        const uint8_t alert[2] = {1, 0};
        rl_.Seal(ContentType::Alert, ByteView(alert, 2), out_);
        sent_close_ = true;
      }
    }
    err = FlushLocked();
  }
  if (flush_wanted_.load()) FlushFromReader();
  return err;
}

Error Conn::Close() {
  // A best-effort close_notify; a writer blocked on the raw connection must not hold it up.
  if (write_mu_.try_lock()) {
    {
      std::lock_guard lk(mu_);
      if (!sent_close_ && hs_->Done()) {
        const uint8_t alert[2] = {1, 0};
        rl_.Seal(ContentType::Alert, ByteView(alert, 2), out_);
        sent_close_ = true;
      }
    }
    // Bounds the flush to half a second when the peer is not reading. Its error is ignored because
    // the raw connection is closed next either way.
    raw_->SetWriteDeadline(After(milliseconds(500)));
    FlushLocked();
    write_mu_.unlock();
  }
  return raw_->Close();
}

// Gives 0 until a write key is installed, since the data that fits depends on what sealing adds.
size_t Conn::PreferredWriteSize() const {
  std::lock_guard lk(mu_);
  return rl_.WriteProtected() ? rl_.DataFitting(net::kSegmentBatch) : 0;
}

ConnectionState Conn::State() const {
  std::lock_guard lk(mu_);
  return hs_->State();
}

Result<Bytes> Conn::ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                         size_t length) const {
  std::lock_guard lk(mu_);
  return hs_->ExportKeyingMaterial(label, context, length);
}

Error Conn::UpdateKeys(bool request_peer) {
  // Held from sealing to flushing, so the KeyUpdate is written before the records of a later
  // Write.
  std::lock_guard w(write_mu_);
  {
    std::lock_guard lk(mu_);
    if (write_err_) return write_err_;
    if (Error e = hs_->UpdateKeys(request_peer)) return e;
    if (Error e = ApplyActions()) return e;
  }
  return FlushLocked();
}

Result<bool> Conn::OfferRecord(ByteView record) {
  std::lock_guard r(read_mu_);
  bool flush = false;
  {
    std::lock_guard lk(mu_);
    if (read_err_) return read_err_;
    // Bytes already buffered would be opened ahead of the offered record.
    if (rl_.Buffered() != 0) return Error::New("tls: undecrypted bytes are buffered");
    rl_.Feed(record);
    RecordError fail;
    auto next = rl_.Next(fail);
    // A record that does not open leaves the read key's sequence where it was.
    if (!next.ok() || !*next || rl_.Buffered() != 0) {
      // Reached unless the bytes were exactly one record that opens. Fatal is not called, so the
      // session goes on, and the fed bytes are removed again.
      rl_.TakeBuffered();
      return false;
    }
    // read_mu_ keeps any Read out, so there is no reader's buffer and application data lands in
    // plain_, which is emptied below.
    Error e = ProcessRecord(**next);
    rl_.TakeBuffered();
    plain_.clear();
    plain_pos_ = 0;
    if (e) return e;
    flush = !out_.empty();
  }
  if (flush) FlushFromReader();
  return true;
}

Bytes Conn::TakeUnreadPlaintext() {
  std::lock_guard lk(mu_);
  Bytes out(plain_.begin() + static_cast<ptrdiff_t>(plain_pos_), plain_.end());
  plain_.clear();
  plain_pos_ = 0;
  return out;
}

Bytes Conn::TakeUndecrypted() {
  std::lock_guard lk(mu_);
  return rl_.TakeBuffered();
}

Result<std::shared_ptr<Conn>> Client(const ContextPtr& ctx, const net::ConnPtr& raw,
                                     std::shared_ptr<const ClientConfig> config) {
  if (config->server_name.empty() && !config->insecure_skip_verify)
    return Error::New(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto c = std::make_shared<Conn>(raw, std::move(config));
  auto finish = net::SetupContextForConn(ctx, raw);
  Error err = c->Handshake();
  // finish gets a pointer to err and can replace it, so err is tested only afterwards.
  finish(&err);
  if (err) return err;
  return c;
}

Result<std::shared_ptr<Conn>> Server(const ContextPtr& ctx, const net::ConnPtr& raw,
                                     std::shared_ptr<const ServerConfig> config) {
  auto c = std::make_shared<Conn>(raw, std::make_unique<ServerHandshake>(std::move(config)));
  auto finish = net::SetupContextForConn(ctx, raw);
  Error err = c->Handshake();
  finish(&err);
  if (err) return err;
  return c;
}

}  // namespace torvane::tls

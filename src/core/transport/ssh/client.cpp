/*
 * Runs the client side of one SSH connection over a carrier connection and opens TCP streams
 * through it as direct-tcpip channels. Connect exchanges versions and keys, checks the host key
 * and authenticates on the caller's task, then starts reader, writer and keepalive tasks. The
 * reader decrypts packets and hands them to Dispatch, which updates the channels and their
 * streams. Channel traffic is queued and sealed in batches by the writer, while key exchange
 * messages bypass the queue. Where both locks are needed, write_mu_ is taken before mu_. Once the
 * tasks run, a fatal error goes through Shutdown, which fails streams and pending dials.
 */
#include "core/transport/ssh/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/crypto.h"
#include "core/transport/mux/stream.h"
#include "core/transport/ssh/kex.h"

namespace torvane::transport::ssh {

namespace {

constexpr uint32_t kWindow = 2 << 20;           // each channel's receive window
constexpr uint32_t kMaxChannelPacket = 32768;   // the largest data packet asked for and sent
constexpr size_t kMaxQueuedData = 1 << 20;      // data queued before channel writers wait
constexpr size_t kMaxQueuedControl = 1 << 20;   // replies queued before the server is cut off
constexpr size_t kMaxVersionBytes = 64 * 1024;  // lines before the server's version line
// The least size of the receive buffer. Fill enlarges it only for a packet that needs more, and it
// does not shrink again.
constexpr size_t kReadChunk = 64 * 1024;

const Error ErrClosed = Error::Sentinel("ssh: connection closed");

// Wipes key material and passwords with OPENSSL_cleanse, because an ordinary memset of a buffer
// about to be freed may be optimized away.
void ClearBytes(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Names the reason codes of CHANNEL_OPEN_FAILURE for the error that DialTCP returns; an unlisted
// code keeps its number, so 7 gives "reason 7".
std::string OpenFailureText(uint32_t reason) {
  switch (reason) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "reason " + std::to_string(reason);
  }
}

// One connection, held by shared_ptr. The handshake and later the reader task own the receiving
// fields without a lock, so no other task may touch them; the atomics are the exception. Each
// running task keeps a reference, so dropping the Client does not end the session: Close or an
// error does.
class Session final : public Client,
                      public mux::StreamOwner,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(net::ConnPtr conn, std::shared_ptr<const ClientConfig> config)
      : conn_(std::move(conn)), config_(std::move(config)), done_(std::make_shared<Signal>()) {
    // A configured list is used as it stands. Otherwise the algorithms of the pinned keys come
    // first, so that a server holding several host keys is steered to one that can match.
    host_key_algorithms_ = config_->host_key_algorithms.empty()
                               ? DefaultHostKeyAlgorithms(config_->host_keys)
                               : config_->host_key_algorithms;
    in_cipher_ = PacketCipher::None();
    out_cipher_ = PacketCipher::None();
    // Starts the silence clock now, so the keepalive timeout is not measured from the clock's
    // epoch.
    last_recv_.store(Now().time_since_epoch().count());
  }

  Error Handshake();
  Error Start();

  Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& host,
                               uint16_t port) override;
  const std::shared_ptr<Signal>& Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Error Close() override {
    Shutdown(ErrClosed);
    return Error();
  }
  // Counts table entries, which include channels still waiting for the server's answer and closed
  // ones whose CHANNEL_CLOSE from the server has not come yet.
  size_t NumChannels() const override {
    std::lock_guard lk(mu_);
    return channels_.size();
  }

  // --- mux::StreamOwner ---
  Error SendData(uint32_t id, std::span<const uint8_t> p, const mux::WriteGate& gate) override;
  // Takes mu_ before notifying: a writer in Enqueue asks its gate and starts waiting under the
  // same lock, so a change of the gate cannot slip between the two unnoticed.
  void WakeWriters() override {
    std::lock_guard lk(mu_);
    space_cv_.notify_all();
  }
  Error SendFin(uint32_t id) override;
  void StreamClosed(uint32_t id, bool fin_sent, size_t dropped) override;
  void Consumed(uint32_t id, size_t n) override;
  size_t MaxFrame() const override { return kMaxChannelPacket; }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  // The meeting point of a DialTCP call and the server's answer. The fields are guarded by mu_
  // until resolved is set; after that nothing writes the result, and the dialer may read stream
  // and err without the lock.
  struct Pending {
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
    bool resolved = false;
    bool abandoned = false;
    net::ConnPtr stream;
    Error err;
  };
  // The session's record of a channel, keyed by the local id. It holds the stream weakly, so a
  // stream nobody uses any more is not kept alive here; data arriving for it is dropped and its
  // window given back.
  struct Channel {
    std::shared_ptr<Pending> pending;  // until the server answers the open
    std::weak_ptr<mux::Stream> stream;
    uint32_t remote_id = 0;
    uint32_t remote_max_packet = kMaxChannelPacket;
    uint32_t window_left = kWindow;  // what the server may still send
    uint32_t unacked = 0;            // consumed and not yet given back
    bool eof_sent = false, close_sent = false;
  };

  // --- reading: the handshake, then the reader task ---
  Error Fill(size_t n);
  Result<std::string> ReadVersion();
  // The next packet's payload, valid until the next read.
  Error ReadPacket(ByteView& payload);
  // --- writing ---
  // Seals and sends payloads now; the caller holds write_mu_.
  Error SealAndWrite(std::span<const Bytes> payloads);
  // Bypasses the queue, which the key exchange must do because the writer task is held back while
  // kex_active_ is set. The caller must not hold write_mu_.
  Error SendNow(const Bytes& payload) {
    std::lock_guard wl(write_mu_);
    return SealAndWrite(std::span(&payload, 1));
  }
  // Queues a payload for the writer task. Data waits for queue space as long as gate lets it;
  // control messages never wait.
  // channel: the local id of the channel the message is for (-1: none); it is dropped with
  // ErrClosedPipe when that channel was closed meanwhile, checked as it is queued, so nothing
  // for a channel follows its CHANNEL_CLOSE (the server drops the connection for that).
  Error Enqueue(Bytes payload, const mux::WriteGate* gate, int64_t channel = -1);
  void ReaderTask();
  void WriterTask();
  void KeepAliveTask();
  // --- key exchange ---
  Error SendKexInit();
  Error RunKex(ByteView server_kexinit, bool initial);
  // A packet that arrived during a key exchange and is no part of it.
  Error Between(ByteView payload, bool initial);
  Error Authenticate();
  Error Dispatch(ByteView payload);
  Error OnTransport(uint8_t type, Reader& r, bool& handled);
  void Shutdown(const Error& err);

  const net::ConnPtr conn_;
  const std::shared_ptr<const ClientConfig> config_;
  std::vector<std::string> host_key_algorithms_;
  const std::shared_ptr<Signal> done_;

  // Reader side (the handshake, then the reader task only).
  Bytes in_;
  size_t in_pos_ = 0, in_end_ = 0;
  uint32_t recv_seq_ = 0;
  uint64_t recv_since_kex_ = 0;
  std::unique_ptr<PacketCipher> in_cipher_;
  std::string server_version_;
  Bytes session_id_;
  Bytes our_kexinit_;  // the KEXINIT sent for the exchange in progress
  // Set from sending our KEXINIT until RunKex takes it up. It keeps the reader from starting a
  // second exchange, and tells RunKex whether ours still has to be sent.
  bool kexinit_sent_ = false;
  std::vector<std::string> server_sig_algs_;
  // Tells a server that sent an empty list apart from one that sent no list at all; the key's
  // algorithm choice is given both facts.
  bool sig_algs_listed_ = false;
  std::atomic<int64_t> last_recv_{0};

  // Writer side, under write_mu_ (held across the carrier write).
  Mutex write_mu_;
  std::unique_ptr<PacketCipher> out_cipher_;
  uint32_t send_seq_ = 0;
  Bytes out_;
  // Atomic because the writer side adds to it while the reader task reads it to decide on a new
  // key exchange.
  std::atomic<uint64_t> sent_since_kex_{0};

  mutable std::mutex mu_;  // guards what follows; never held across I/O
  CondVar writer_cv_;      // packets queued, a key exchange ended, or the end
  CondVar space_cv_;       // queue space, a stream changed, or the end
  std::deque<Bytes> queue_;
  size_t queued_data_ = 0, queued_control_ = 0;
  bool kex_active_ = false;  // between our KEXINIT and our NEWKEYS: only the exchange is sent
  bool closed_ = false;
  Error err_;
  std::map<uint32_t, Channel> channels_;
  uint32_t next_id_ = 0;
};

// --- reading ---

Error Session::Fill(size_t n) {
  // Loops until n unread bytes are buffered. Unread bytes are moved to the front first, so
  // pointers and views into in_ from before the call are no longer valid.
  while (in_end_ - in_pos_ < n) {
    if (in_pos_ > 0) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    if (in_.size() < std::max(n, kReadChunk)) in_.resize(std::max(n, kReadChunk));
    net::IoResult r = conn_->Read(std::span(in_).subspan(in_end_));
    in_end_ += r.n;
    if (r.n > 0) last_recv_.store(Now().time_since_epoch().count());
    // An error that comes along with enough bytes is passed over here, so that a complete last
    // packet is still handled.
    if (r.err && in_end_ - in_pos_ < n) {
      if (r.err == errors::EOF_) return Error::New("ssh: the server closed the connection");
      return r.err;
    }
  }
  return Error();
}

// Returns the server's version line without its line ending, as the exchange hash needs it. Lines
// before it that do not start with "SSH-" are skipped. Bytes after the line stay buffered, since
// the first packet may already be there.
Result<std::string> Session::ReadVersion() {
  size_t scanned = 0;
  for (;;) {
    const auto begin = in_.begin() + static_cast<ptrdiff_t>(in_pos_);
    const auto end = in_.begin() + static_cast<ptrdiff_t>(in_end_);
    const auto nl = std::find(begin, end, '\n');
    if (nl == end) {
      // Counts skipped lines and the unfinished one together, so neither many short lines nor one
      // endless line can pass the limit.
      if (scanned + (in_end_ - in_pos_) > kMaxVersionBytes)
        return Error::New("ssh: the server sent no version line");
      // Asks for one byte more than is buffered, which forces a read. The iterators are taken anew
      // on the next round because Fill may move or reallocate the buffer.
      if (Error e = Fill(in_end_ - in_pos_ + 1)) return e;
      continue;
    }
    std::string line(begin, nl);
    scanned += line.size() + 1;
    in_pos_ += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SSH-", 0) != 0) {
      if (scanned > kMaxVersionBytes) return Error::New("ssh: the server sent no version line");
      continue;
    }
    if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0)
      return Error::New("ssh: unsupported protocol version: " + line);
    return line;
  }
}

// Reads in two steps: enough bytes to learn the length, then the rest. The payload is a view into
// in_, so a caller that needs it after another read must copy it.
Error Session::ReadPacket(ByteView& payload) {
  if (Error e = Fill(in_cipher_->LengthBytes())) return e;
  const uint32_t len = in_cipher_->PacketLength(recv_seq_, in_.data() + in_pos_);
  // The length is widened before adding, so on a 64-bit build a field of 0xFFFFFFFF cannot wrap
  // round to a small total.
  const size_t total = 4 + size_t{len} + in_cipher_->MacLength();
  // A packet holds at least a padding length byte and four bytes of padding, hence 5. The checks
  // come before Fill, so a bad length never makes the buffer grow.
  if (len < 5 || total > kMaxPacket || !in_cipher_->LengthAligned(len))
    return Errorf("ssh: bad packet length %d", len);
  if (Error e = Fill(total)) return e;
  // Taken only after the second Fill, which may have moved the packet to the front or reallocated
  // the buffer.
  uint8_t* p = in_.data() + in_pos_;
  if (!in_cipher_->Open(recv_seq_, p, total))
    return Error::New("ssh: packet integrity check failed");
  if (!PacketPayload(p, len, payload) || payload.empty())
    return Error::New("ssh: malformed packet padding");
  // Advanced only after the packet has passed every check; the number of the packet being handled
  // is therefore recv_seq_ - 1.
  ++recv_seq_;
  in_pos_ += total;
  recv_since_kex_ += total;
  return Error();
}

// --- writing ---

Error Session::SealAndWrite(std::span<const Bytes> payloads) {
  out_.clear();
  for (const Bytes& p : payloads) out_cipher_->Seal(send_seq_++, p, out_);
  sent_since_kex_.fetch_add(out_.size(), std::memory_order_relaxed);
  net::IoResult r = conn_->Write(out_);
  return r.err;
}

// A gate marks the payload as channel data, which waits for room; without one it is a control
// message, which is queued or ends the session. The caller must not hold mu_.
Error Session::Enqueue(Bytes payload, const mux::WriteGate* gate, int64_t channel) {
  {
    std::unique_lock lk(mu_);
    if (gate) {
      // The limit is tested before adding, so one message may pass it: with 1048575 bytes queued,
      // a full data message of 32777 still goes in. After each wake-up the gate is asked again,
      // and it is the gate that ends the wait early.
      while (!closed_ && queued_data_ >= kMaxQueuedData) {
        if (Error e = gate->WriteBlocked()) return e;
        const TimePoint d = gate->WriteDeadline();
        if (d == kNoDeadline) {
          space_cv_.wait(lk);
        } else {
          space_cv_.wait_until(lk, d);
        }
      }
    }
    if (closed_) return err_ ? err_ : ErrClosed;
    if (channel >= 0) {
      auto it = channels_.find(static_cast<uint32_t>(channel));
      if (it == channels_.end() || it->second.close_sent) return errors::ClosedPipe;
    }
    // The reader task queues replies and cannot wait for room without stopping all reading, so a
    // server that keeps asking and does not read is cut off instead. mu_ is released first because
    // Shutdown locks it.
    if (!gate && queued_control_ > kMaxQueuedControl) {
      lk.unlock();
      Shutdown(Error::New("ssh: the server does not read what it asks for"));
      return ErrClosed;
    }
    (gate ? queued_data_ : queued_control_) += payload.size();
    queue_.push_back(std::move(payload));
    writer_cv_.notify_one();
  }
  return Error();
}

// Waits without write_mu_, so that the reader can send key exchange messages meanwhile. The state
// is checked again once write_mu_ is held, because an exchange or the end may have begun in
// between.
void Session::WriterTask() {
  std::vector<Bytes> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      writer_cv_.wait(lk, [&] { return closed_ || (!queue_.empty() && !kex_active_); });
      if (closed_) return;
    }
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (kex_active_) continue;  // an exchange began meanwhile: nothing else goes out now
      size_t bytes = 0;
      // Bounds a batch at about 512 KiB so that write_mu_ is given up regularly. The size is
      // tested before adding, so the last message may go over.
      while (!queue_.empty() && bytes < 512 * 1024) {
        bytes += queue_.front().size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The queue does not record which messages are data, so what stays behind is counted as data
      // in full and the control count starts again from zero.
      queued_data_ = queued_control_ = 0;
      for (const Bytes& b : queue_) queued_data_ += b.size();
      space_cv_.notify_all();
    }
    Error e = SealAndWrite(batch);
    batch.clear();
    if (e) {
      // Called with write_mu_ still held, so Shutdown must not take that lock.
      Shutdown(e);
      return;
    }
  }
}

// --- key exchange ---

Error Session::SendKexInit() {
  {
    std::lock_guard lk(mu_);
    // Set before write_mu_ is taken for the KEXINIT. The writer tests it under write_mu_, so a
    // batch goes out either wholly before the KEXINIT or after the new keys are in use.
    kex_active_ = true;
  }
  our_kexinit_ = KexInit::Client(host_key_algorithms_, session_id_.empty()).Encode();
  kexinit_sent_ = true;
  return SendNow(our_kexinit_);
}

// During the first exchange only ignorable messages and a disconnect are taken, as no channel can
// exist yet. In a later exchange, other traffic still goes to Dispatch, and its replies wait in
// the queue.
Error Session::Between(ByteView payload, bool initial) {
  const uint8_t type = payload[0];
  if (type == msg::kDisconnect || !initial) return Dispatch(payload);
  if (type == msg::kIgnore || type == msg::kDebug) return Error();
  return Errorf("ssh: unexpected message %d during the key exchange", type);
}

// Runs one exchange from the server's KEXINIT to its NEWKEYS, on the task that reads. Each
// direction changes keys at its own NEWKEYS: sending right after ours, receiving only after the
// server's.
Error Session::RunKex(ByteView server_kexinit, bool initial) {
  // Copied because the reads below overwrite the buffer behind the view, and the exact bytes go
  // into the exchange hash.
  const Bytes theirs_raw(server_kexinit.begin(), server_kexinit.end());
  if (!kexinit_sent_)
    if (Error e = SendKexInit()) return e;
  kexinit_sent_ = false;
  auto theirs = KexInit::Parse(theirs_raw);
  auto ours = KexInit::Parse(our_kexinit_);
  if (!theirs || !ours) return Error::New("ssh: malformed KEXINIT");
  auto algs = Negotiate(*ours, *theirs);
  if (!algs.ok()) return algs.error();
  // Strict exchange: the server's KEXINIT was its first packet, and nothing else comes now.
  const bool strict = initial && algs->strict;
  // ReadPacket has already counted the KEXINIT, so 1 means it was the first packet. Had an IGNORE
  // come before it, the count would be 2 and the exchange fails.
  if (strict && recv_seq_ != 1) return Error::New("ssh: strict key exchange violated");
  auto ecdh = Ecdh::New(algs->kex);
  if (!ecdh) return Error::New("ssh: cannot start the key exchange " + algs->kex);
  // A guessed first packet of the server for another method is skipped.
  bool skip_guess = theirs->first_kex_follows &&
                    (theirs->kex.empty() || theirs->host_key.empty() ||
                     theirs->kex[0] != algs->kex || theirs->host_key[0] != algs->host_key);
  {
    Writer w;
    w.U8(msg::kKexEcdhInit);
    w.String(ecdh->Public());
    if (Error e = SendNow(w.Buffer())) return e;
  }
  ByteView p;
  Bytes reply;
  for (;;) {
    if (Error e = ReadPacket(p)) return e;
    if (p[0] == msg::kKexEcdhReply && !skip_guess) {
      reply.assign(p.begin(), p.end());
      break;
    }
    // Drops a single packet, the wrong guess; from then on the real reply is expected. If the
    // server's first choices match the negotiated ones, the guess is itself the reply and is kept.
    if (p[0] >= 30 && p[0] <= 49 && skip_guess) {
      skip_guess = false;
      continue;
    }
    if (strict || (p[0] >= 20 && p[0] <= 49))
      return Errorf("ssh: unexpected message %d during the key exchange", p[0]);
    if (Error e = Between(p, initial)) return e;
  }
  Reader r(reply);
  uint8_t type;
  ByteView host_blob, server_public, signature;
  if (!r.U8(type) || !r.String(host_blob) || !r.String(server_public) || !r.String(signature))
    return Error::New("ssh: malformed key exchange reply");
  auto secret = ecdh->Agree(server_public);
  if (!secret.ok()) return Error::New("ssh: bad server key exchange value");
  // Both sides must hash the same fields in the same order, with both KEXINIT messages byte for
  // byte as sent. A difference in any of them makes the host key's signature fail.
  Writer h;
  h.String(config_->version);
  h.String(server_version_);
  h.String(our_kexinit_);
  h.String(theirs_raw);
  h.String(host_blob);
  h.String(ecdh->Public());
  h.String(server_public);
  h.Mpint(*secret);
  const Bytes hash = tls::Digest(KexHash(algs->kex), h.Buffer());
  // The hash of the first exchange stays the session id for the whole connection; later exchanges
  // and the user's signature use it too.
  if (session_id_.empty()) session_id_ = hash;

  auto host_key = ParsePublicKeyBlob(host_blob);
  if (!host_key.ok()) return Error::New("ssh: the server's host key is malformed");
  const auto verifying = HostKeyAlgorithmsFor(host_key->type);
  // The key's type must fit the negotiated algorithm. An ssh-rsa key is also accepted under the
  // algorithm name ssh-rsa, which the fixed part of the default list does not offer.
  if (std::find(verifying.begin(), verifying.end(), algs->host_key) == verifying.end() &&
      !(host_key->type == "ssh-rsa" && algs->host_key == "ssh-rsa"))
    return Error::New("ssh: the host key does not match the negotiated algorithm");
  if (!VerifySignature(*host_key, algs->host_key, signature, hash))
    return Error::New("ssh: the host key's signature does not verify");
  // The signature proves that the server holds the key; this proves that it is an expected one.
  // Whole key blobs are compared, and with no keys configured nothing matches, so the connection
  // is refused.
  const bool pinned = std::any_of(config_->host_keys.begin(), config_->host_keys.end(),
                                  [&](const PublicKey& k) { return k.blob == host_key->blob; });
  if (!pinned)
    return Errorf("host key mismatch, server send :%s %s", host_key->type, host_key->Base64());

  auto ciphers = DeriveCiphers(*algs, *secret, hash, session_id_);
  ClearBytes(*secret);
  if (!ciphers.ok()) return ciphers.error();
  {
    // NEWKEYS is still sealed with the old cipher. Sending it and changing the cipher under one
    // hold of write_mu_ keeps any other packet from falling between the two.
    std::lock_guard wl(write_mu_);
    const Bytes newkeys{msg::kNewKeys};
    if (Error e = SealAndWrite(std::span(&newkeys, 1))) return e;
    out_cipher_ = std::move(ciphers->out);
    if (algs->strict) send_seq_ = 0;
    sent_since_kex_.store(0);
  }
  {
    // Lets the writer go on only now that the new cipher is in place. It need not wait for the
    // server's NEWKEYS, which concerns the other direction.
    std::lock_guard lk(mu_);
    kex_active_ = false;
    writer_cv_.notify_one();
  }
  for (;;) {
    if (Error e = ReadPacket(p)) return e;
    if (p[0] == msg::kNewKeys) break;
    if (strict || (p[0] >= 20 && p[0] <= 49))
      return Errorf("ssh: unexpected message %d during the key exchange", p[0]);
    if (Error e = Between(p, initial)) return e;
  }
  // Only packets after the server's NEWKEYS use the new keys; those read in the loop above were
  // still opened with the old ones.
  in_cipher_ = std::move(ciphers->in);
  if (algs->strict) recv_seq_ = 0;
  recv_since_kex_ = 0;
  return Error();
}

// --- the handshake ---

Error Session::Handshake() {
  // Version line and KEXINIT leave in one write without waiting for the server, which saves a
  // round trip. kex_active_ is not needed here, as no writer task runs yet.
  our_kexinit_ = KexInit::Client(host_key_algorithms_, true).Encode();
  kexinit_sent_ = true;
  {
    std::lock_guard wl(write_mu_);
    out_.assign(config_->version.begin(), config_->version.end());
    out_.push_back('\r');
    out_.push_back('\n');
    out_cipher_->Seal(send_seq_++, our_kexinit_, out_);
    if (Error e = conn_->Write(out_).err) return e;
  }
  auto version = ReadVersion();
  if (!version.ok()) return version.error();
  server_version_ = *version;
  ByteView p;
  if (Error e = ReadPacket(p)) return e;
  while (p[0] == msg::kIgnore || p[0] == msg::kDebug) {
    if (Error e = ReadPacket(p)) return e;
  }
  if (p[0] != msg::kKexInit) return Errorf("ssh: expected KEXINIT, the server sent %d", p[0]);
  if (Error e = RunKex(p, true)) return e;
  return Authenticate();
}

// Handles the messages that may come at any stage, for both Authenticate and Dispatch. handled set
// to false leaves the message to the caller; a disconnect is returned as an error.
Error Session::OnTransport(uint8_t type, Reader& r, bool& handled) {
  handled = true;
  switch (type) {
    case msg::kDisconnect: {
      uint32_t reason = 0;
      std::string text;
      r.U32(reason);
      r.Text(text);
      return Errorf("ssh: disconnected by the server (reason %d): %s", reason, text);
    }
    case msg::kIgnore:
    case msg::kDebug:
    case msg::kUnimplemented:
    case msg::kUserauthBanner: return Error();
    case msg::kExtInfo: {
      uint32_t n = 0;
      r.U32(n);
      for (uint32_t i = 0; i < n && !r.Failed(); ++i) {
        std::string name;
        ByteView value;
        if (!r.Text(name) || !r.String(value)) break;
        if (name == "server-sig-algs") {
          // The value is itself a comma-separated list, while NameList reads one with a length in
          // front, so it is wrapped as a string again.
          Writer w;
          w.String(value);
          Reader(w.Buffer()).NameList(server_sig_algs_);
          sig_algs_listed_ = true;
        }
      }
      return Error();
    }
    default: handled = false; return Error();
  }
}

// Tries the key first, then the password, and reads the answers directly because the reader task
// has not started. An EXT_INFO that arrives before the service is accepted is stored by then and
// guides the choice of signature algorithm.
Error Session::Authenticate() {
  {
    Writer w;
    w.U8(msg::kServiceRequest);
    w.String("ssh-userauth");
    if (Error e = SendNow(w.Buffer())) return e;
  }
  // The next answer to an authentication step, skipping what the server may interleave.
  auto answer = [&](ByteView& p) -> Error {
    for (;;) {
      if (Error e = ReadPacket(p)) return e;
      Reader r(p.subspan(1));
      bool handled;
      if (Error e = OnTransport(p[0], r, handled)) return e;
      if (!handled) return Error();
    }
  };
  ByteView p;
  if (Error e = answer(p)) return e;
  if (p[0] != msg::kServiceAccept)
    return Errorf("ssh: the server refused the user service (%d)", p[0]);

  std::vector<std::string> tried, allowed;
  bool listed = false;
  // One request; true once the server accepts the user.
  auto attempt = [&](Bytes request, const char* method, bool& success) -> Error {
    success = false;
    Error e = SendNow(request);
    // The request may hold the password, so it is wiped before the send error is looked at, on
    // failure as well as on success.
    ClearBytes(request);
    if (e) return e;
    tried.emplace_back(method);
    if (Error e2 = answer(p)) return e2;
    if (p[0] == msg::kUserauthSuccess) {
      success = true;
      return Error();
    }
    if (p[0] == msg::kUserauthFailure) {
      Reader r(p.subspan(1));
      r.NameList(allowed);
      listed = true;
      return Error();
    }
    // Message 60 means different things for different methods; only after a password request does
    // it ask for a password change.
    if (p[0] == 60 && std::string_view(method) == "password")
      return Error::New("ssh: the server asks for a new password");
    return Errorf("ssh: unexpected message %d during authentication", p[0]);
  };
  auto request = [&](std::string_view method) {
    Writer w;
    w.U8(msg::kUserauthRequest);
    w.String(config_->user);
    w.String("ssh-connection");
    w.String(method);
    return w;
  };
  bool success = false;
  if (config_->key) {
    const PublicKey& pub = config_->key->Public();
    const std::string alg = config_->key->Algorithm(server_sig_algs_, sig_algs_listed_);
    Writer w = request("publickey");
    w.Bool(true);
    w.String(alg);
    w.String(pub.blob);
    // The signature covers the session id and then the request up to and including the key blob.
    // Binding it to the session id makes it useless on another connection. The signature is then
    // appended to that same request.
    Writer signed_data;
    signed_data.String(session_id_);
    signed_data.Append(ByteView(w.Buffer()));
    auto sig = config_->key->Sign(alg, signed_data.Buffer());
    if (!sig.ok()) return sig.error();
    w.String(*sig);
    if (Error e = attempt(w.Take(), "publickey", success)) return e;
  }
  // Without an earlier refusal there is no list, and the password is simply tried. After one, the
  // list decides; a server that wants both key and password answers the key with a failure that
  // lists "password", so the second step still happens.
  const bool password_allowed =
      !listed || std::find(allowed.begin(), allowed.end(), "password") != allowed.end();
  if (!success && !config_->password.empty() && password_allowed) {
    Writer w = request("password");
    w.Bool(false);
    w.String(config_->password);
    if (Error e = attempt(w.Take(), "password", success)) return e;
  }
  if (success) return Error();
  if (tried.empty() && !config_->key && config_->password.empty())
    return Error::New("ssh: no authentication method is set (private-key or password)");
  std::string t, a;
  for (const auto& m : tried) t += (t.empty() ? "" : ", ") + m;
  for (const auto& m : allowed) a += (a.empty() ? "" : ", ") + m;
  return Error::New("ssh: unable to authenticate: the server refused " +
                    (t.empty() ? std::string("every method") : t) + " (it accepts: " + a + ")");
}

// --- running ---

Error Session::Start() {
  // Needs an owning shared_ptr, so this cannot be done in the constructor. If a later task fails
  // to start, Shutdown makes those already running end.
  auto self = shared_from_this();
  if (Error e = TryStartTask("ssh-reader", [self] { self->ReaderTask(); })) return e;
  if (Error e = TryStartTask("ssh-writer", [self] { self->WriterTask(); })) {
    Shutdown(e);
    return e;
  }
  if (Error e = TryStartTask("ssh-keepalive", [self] { self->KeepAliveTask(); })) {
    Shutdown(e);
    return e;
  }
  return Error();
}

void Session::ReaderTask() {
  ByteView p;
  uint64_t yielded_at = 0, read = 0;
  for (;;) {
    // A carrier that always has more bytes never parks this task: let the others run.
    if (read - yielded_at >= (1 << 20)) {
      yielded_at = read;
      runtime::Yield();
    }
    Error e = ReadPacket(p);
    read += p.size();
    if (!e) {
      if (p[0] == msg::kKexInit) {
        e = RunKex(p, false);
      } else {
        e = Dispatch(p);
        // Counts the packets of both directions since the last exchange. After SendKexInit the
        // loop keeps dispatching until the server's KEXINIT arrives, and RunKex then finishes the
        // exchange.
        if (!e && !kexinit_sent_ &&
            recv_since_kex_ + sent_since_kex_.load(std::memory_order_relaxed) >=
                config_->rekey_bytes)
          e = SendKexInit();
      }
    }
    if (e) {
      Shutdown(e);
      return;
    }
  }
}

// Sends a request that wants a reply at each interval and ends the session after too long a
// silence. The reply itself is ignored: any received bytes move last_recv_ and so push the limit
// back.
void Session::KeepAliveTask() {
  TimePoint next_request = Now() + config_->keep_alive_interval;
  for (;;) {
    const TimePoint silent_at =
        TimePoint{Duration(last_recv_.load())} + config_->keep_alive_timeout;
    if (done_->WaitUntil(std::min(next_request, silent_at))) return;
    const TimePoint now = Now();
    // Read again after the wait, since bytes may have arrived meanwhile. With a 30 s timeout and
    // bytes received 10 s ago, the loop just computes a new limit 20 s ahead.
    if (now >= TimePoint{Duration(last_recv_.load())} + config_->keep_alive_timeout) {
      Shutdown(Errorf("ssh: the server sent nothing for %v", config_->keep_alive_timeout));
      return;
    }
    if (now < next_request) continue;
    next_request = now + config_->keep_alive_interval;
    Writer w;
    w.U8(msg::kGlobalRequest);
    w.String("keepalive@openssh.com");
    w.Bool(true);
    if (Enqueue(w.Take(), nullptr)) return;
  }
}

// The first call wins and its error becomes the one Err reports; later calls return at once.
// Waiting dials and live streams are collected under mu_ and told after it is released, because
// mu_ is not recursive.
void Session::Shutdown(const Error& err) {
  std::vector<std::shared_ptr<mux::Stream>> streams;
  std::vector<std::shared_ptr<Pending>> pendings;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err;
    for (auto& [id, ch] : channels_) {
      if (auto s = ch.stream.lock()) streams.push_back(std::move(s));
      if (ch.pending && !ch.pending->resolved) {
        ch.pending->resolved = true;
        ch.pending->err = err;
        pendings.push_back(ch.pending);
      }
    }
    channels_.clear();
    queue_.clear();
    writer_cv_.notify_all();
    space_cv_.notify_all();
  }
  for (auto& s : streams) s->Fail(err);
  for (auto& p : pendings) p->done->Fire();
  conn_->Close();
  // Fired last, so whoever waits on Done finds err_ set and the carrier closed.
  done_->Fire();
}

// --- channels ---

Result<net::ConnPtr> Session::DialTCP(const ContextPtr& ctx, const std::string& host,
                                      uint16_t port) {
  // The channel is entered in the table before its open request is queued, so the answer always
  // finds it. The caller then waits for the answer, the end of the session or its context.
  auto pending = std::make_shared<Pending>();
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_;
    id = next_id_++;
    channels_[id].pending = pending;
  }
  Writer w;
  w.U8(msg::kChannelOpen);
  w.String("direct-tcpip");
  w.U32(id);
  w.U32(kWindow);
  w.U32(kMaxChannelPacket);
  w.String(host);
  w.U32(port);
  w.String("0.0.0.0");
  w.U32(0);
  if (Error e = Enqueue(w.Take(), nullptr)) return e;
  Select().Done(pending->done).Done(ctx->Done()).Run();
  {
    std::lock_guard lk(mu_);
    // Decided under mu_, so the answer and the cancellation cannot both win: if the answer came
    // first, it is returned even when the context has ended too.
    if (!pending->resolved) {
      // The server's answer comes later: a channel it opens then is closed at once.
      pending->abandoned = true;
      return ctx->Err() ? ctx->Err() : errors::Canceled;
    }
  }
  if (pending->err) return pending->err;
  return pending->stream;
}

// Splits p into messages the server accepts: 100000 bytes at a limit of 32768 become three full
// ones and one of 1696. The server's window is not checked here; Dispatch passes that credit to
// the stream.
Error Session::SendData(uint32_t id, std::span<const uint8_t> p, const mux::WriteGate& gate) {
  while (!p.empty()) {
    uint32_t remote = 0;
    size_t take = 0;
    {
      std::lock_guard lk(mu_);
      auto it = channels_.find(id);
      // Tested before the lookup result, since Shutdown empties the table and the caller should
      // get the real cause rather than a closed pipe.
      if (closed_) return err_;
      if (it == channels_.end() || it->second.close_sent || it->second.eof_sent)
        return errors::ClosedPipe;
      remote = it->second.remote_id;
      take = std::min<size_t>(p.size(), it->second.remote_max_packet);
    }
    Bytes payload;
    payload.reserve(9 + take);
    Writer w;
    w.U8(msg::kChannelData);
    w.U32(remote);
    w.U32(static_cast<uint32_t>(take));
    payload = w.Take();
    payload.insert(payload.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(take));
    if (Error e = Enqueue(std::move(payload), &gate, id)) return e;
    p = p.subspan(take);
  }
  return Error();
}

// Marks the end of our data under mu_, so later SendData calls are refused. A repeated call, or
// one for a channel already closed, does nothing and reports no error.
Error Session::SendFin(uint32_t id) {
  Writer w;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.eof_sent || it->second.close_sent) return Error();
    it->second.eof_sent = true;
    w.U8(msg::kChannelEof);
    w.U32(it->second.remote_id);
  }
  return Enqueue(w.Take(), nullptr, id);
}

// Queues our CHANNEL_CLOSE once. The entry stays in the table until the server's own close
// arrives, so that its late messages still find the channel.
void Session::StreamClosed(uint32_t id, bool, size_t) {
  Writer w;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.close_sent) return;
    it->second.close_sent = true;
    w.U8(msg::kChannelClose);
    w.U32(it->second.remote_id);
  }
  // Passed without the channel id: close_sent has just been set, and the check in Enqueue would
  // drop this very message.
  Enqueue(w.Take(), nullptr);
}

void Session::Consumed(uint32_t id, size_t n) {
  Writer w;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.close_sent) return;
    Channel& ch = it->second;
    ch.unacked += static_cast<uint32_t>(n);
    // Gives window back in steps of at least 1 MiB instead of one message per read. After 600 KiB
    // and then 500 KiB consumed, a single adjustment of 1100 KiB goes out.
    if (ch.unacked < kWindow / 2) return;
    w.U8(msg::kChannelWindowAdjust);
    w.U32(ch.remote_id);
    w.U32(ch.unacked);
    ch.window_left += ch.unacked;
    ch.unacked = 0;
  }
  Enqueue(w.Take(), nullptr, id);
}

// Handles one packet on the reader's task. Replies, resolved dials and the end of a stream are
// gathered first and carried out after the switch, when mu_ is free again, since Enqueue locks it.
Error Session::Dispatch(ByteView payload) {
  Reader r(payload.subspan(1));
  const uint8_t type = payload[0];
  bool handled;
  if (Error e = OnTransport(type, r, handled); e || handled) return e;
  const Error bad = Errorf("ssh: malformed message %d", type);
  Writer reply;
  std::shared_ptr<Pending> resolved;
  std::shared_ptr<mux::Stream> stream;
  uint32_t recipient = 0;
  switch (type) {
    case msg::kGlobalRequest: {
      std::string name;
      bool want = false;
      if (!r.Text(name) || !r.Bool(want)) return bad;
      // A refusal is still an answer, which is enough for a server that uses such requests to see
      // whether the client is alive.
      if (want) reply.U8(msg::kRequestFailure);
      break;
    }
    case msg::kRequestSuccess:
    case msg::kRequestFailure:
    case msg::kChannelSuccess:
    case msg::kChannelFailure: break;
    case msg::kChannelOpen: {
      std::string kind;
      uint32_t sender = 0;
      if (!r.Text(kind) || !r.U32(sender)) return bad;
      reply.U8(msg::kChannelOpenFailure);
      reply.U32(sender);
      reply.U32(1);
      reply.String("no channels are accepted");
      reply.String("");
      break;
    }
    case msg::kChannelOpenConfirmation:
    case msg::kChannelOpenFailure: {
      if (!r.U32(recipient)) return bad;
      std::lock_guard lk(mu_);
      auto it = channels_.find(recipient);
      // An unknown channel, or one already answered, is ignored.
      if (it == channels_.end() || !it->second.pending) return Error();
      Channel& ch = it->second;
      resolved = std::move(ch.pending);
      resolved->resolved = true;
      if (type == msg::kChannelOpenFailure) {
        uint32_t reason = 0;
        std::string text;
        r.U32(reason);
        r.Text(text);
        resolved->err = Error::New("ssh: channel open refused: " + OpenFailureText(reason) +
                                   (text.empty() ? "" : " (" + text + ")"));
        channels_.erase(it);
        break;
      }
      uint32_t window = 0, max_packet = 0;
      if (!r.U32(ch.remote_id) || !r.U32(window) || !r.U32(max_packet)) return bad;
      // The lower bound of 1 matters: with a maximum of 0, SendData would take no bytes per round
      // and loop forever.
      ch.remote_max_packet = std::clamp<uint32_t>(max_packet, 1, kMaxChannelPacket);
      // The dialer gave up, so no stream is made and nobody is woken. The entry remains, marked
      // closed, until the server's CHANNEL_CLOSE removes it.
      if (resolved->abandoned) {
        ch.close_sent = true;
        reply.U8(msg::kChannelClose);
        reply.U32(ch.remote_id);
        resolved.reset();
        break;
      }
      stream = std::make_shared<mux::Stream>(shared_from_this(), recipient, window);
      ch.stream = stream;
      resolved->stream = stream;
      break;
    }
    case msg::kChannelWindowAdjust:
    case msg::kChannelData:
    case msg::kChannelExtendedData:
    case msg::kChannelEof:
    case msg::kChannelClose:
    case msg::kChannelRequest: {
      if (!r.U32(recipient)) return bad;
      std::lock_guard lk(mu_);
      auto it = channels_.find(recipient);
      // A message before the open was confirmed breaks the protocol and ends the connection, while
      // one for an id not in the table is passed over.
      if (it == channels_.end() || it->second.pending) {
        if (it != channels_.end()) return Error::New("ssh: message for a channel not yet open");
        return Error();
      }
      Channel& ch = it->second;
      stream = ch.stream.lock();
      if (type == msg::kChannelWindowAdjust) {
        uint32_t n = 0;
        if (!r.U32(n)) return bad;
        if (stream) stream->AddCredit(n);
      } else if (type == msg::kChannelData || type == msg::kChannelExtendedData) {
        uint32_t code = 0;
        ByteView data;
        if ((type == msg::kChannelExtendedData && !r.U32(code)) || !r.String(data)) return bad;
        // The window is counted on our side too, so the server cannot make a stream hold more than
        // was granted. Data of exactly window_left bytes is still accepted.
        if (data.size() > ch.window_left)
          return Error::New("ssh: the server sent beyond the channel window");
        ch.window_left -= static_cast<uint32_t>(data.size());
        // Runs under mu_, so Push must not call back into a session method that locks it. Extended
        // data is never stored, as the stream carries only the plain data.
        const bool kept = type == msg::kChannelData && stream &&
                          stream->Push(data, kWindow) == mux::Stream::PushResult::kStored;
        if (!kept) ch.unacked += static_cast<uint32_t>(data.size());  // dropped: given back
        if (ch.unacked >= kWindow / 2 && !ch.close_sent) {
          reply.U8(msg::kChannelWindowAdjust);
          reply.U32(ch.remote_id);
          reply.U32(ch.unacked);
          ch.window_left += ch.unacked;
          ch.unacked = 0;
        }
        stream.reset();  // nothing more to tell it
      } else if (type == msg::kChannelRequest) {
        std::string name;
        bool want = false;
        if (!r.Text(name) || !r.Bool(want)) return bad;
        if (want) {
          reply.U8(msg::kChannelFailure);
          reply.U32(ch.remote_id);
        }
        stream.reset();
      } else {
        // Answers the server's close with ours unless that was sent before. With both closes done
        // the entry goes, and later messages for this id find nothing.
        if (type == msg::kChannelClose) {
          if (!ch.close_sent) {
            reply.U8(msg::kChannelClose);
            reply.U32(ch.remote_id);
          }
          channels_.erase(it);
        }
      }
      break;
    }
    default: {
      reply.U8(msg::kUnimplemented);
      // ReadPacket has already moved the counter on, so the rejected packet's number is one less.
      reply.U32(recv_seq_ - 1);
      break;
    }
  }
  if (stream && (type == msg::kChannelEof || type == msg::kChannelClose)) stream->RemoteFin();
  if (resolved) resolved->done->Fire();
  if (reply.Size() > 0) return Enqueue(reply.Take(), nullptr);
  return Error();
}

}  // namespace

// Puts the algorithms of the pinned key types first, then the remaining defaults, each name once.
// The order counts because SSH negotiation takes the client's first choice that the server also
// supports.
std::vector<std::string> DefaultHostKeyAlgorithms(const std::vector<PublicKey>& pinned) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& k : pinned)
    for (const auto& a : HostKeyAlgorithmsFor(k.type)) add(a);
  for (const char* a : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                        "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"})
    add(a);
  return out;
}

// Runs the whole handshake before any task starts, so the caller gets either a ready,
// authenticated client or the error that stopped it.
Result<std::shared_ptr<Client>> Client::Connect(net::ConnPtr conn,
                                                std::shared_ptr<const ClientConfig> config) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(config));
  if (Error e = s->Handshake()) return e;
  if (Error e = s->Start()) return e;
  return std::shared_ptr<Client>(s);
}

}  // namespace torvane::transport::ssh

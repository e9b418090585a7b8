#include "sslvpn/vpn/dtls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/net/netfd.h"
#include "core/common/runtime/task.h"
#include "sslvpn/base/log.h"
#include "sslvpn/vpn/cstp.h"
#include "sslvpn/vpn/tunnel.h"

namespace torvane::sslvpn::vpn {

uint16_t DtlsCipherSuite(const std::string& text) {
  if (text == "ECDHE-RSA-AES128-GCM-SHA256") return 0xC02F;
  if (text == "ECDHE-RSA-AES256-GCM-SHA384") return 0xC030;
  if (text == "ECDHE-ECDSA-AES128-GCM-SHA256") return 0xC02B;
  if (text == "ECDHE-ECDSA-AES256-GCM-SHA384") return 0xC02C;
  if (text == "AES128-GCM-SHA256") return 0x009C;
  return 0xC02B;
}

std::vector<uint8_t> DecodeSessionId(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

DatagramAction ClassifyDatagram(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramAction::kIgnore;
  switch (d[0]) {
    case kData: return DatagramAction::kDeliver;
    case kDpdReq: return DatagramAction::kAnswerDpd;
    case kDpdResp: return DatagramAction::kDpdResponse;
    case kDisconnect: return DatagramAction::kEnd;
    default: return DatagramAction::kIgnore;
  }
}

namespace {

std::string SslErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

// Records the sender seals in one go, handed to the kernel by one sendmmsg. A slot holds one
// record: the type byte, a full payload and the record's header, nonce and tag.
constexpr size_t kSendBatch = 32;
constexpr size_t kRecordSlot = proto::kPayloadSize + 1 + 64;

// Where the SSL object writes its records once the handshake is done. While the sender seals a
// batch (collecting), each record goes into a slot; otherwise (an alert, a resent Finished
// during a read) it goes straight to the socket as the datagram BIO would send it.
struct SendBatch {
  int fd = -1;
  bool collecting = false;
  size_t count = 0;
  std::array<size_t, kSendBatch> len{};
  std::array<std::array<uint8_t, kRecordSlot>, kSendBatch> slot{};
};

int BatchBioWrite(BIO* bio, const char* data, int n) {
  auto* b = static_cast<SendBatch*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (n <= 0) return 0;
  if (b->collecting && b->count < kSendBatch && static_cast<size_t>(n) <= kRecordSlot) {
    std::memcpy(b->slot[b->count].data(), data, static_cast<size_t>(n));
    b->len[b->count++] = static_cast<size_t>(n);
    return n;
  }
  for (;;) {
    ssize_t sent = send(b->fd, data, static_cast<size_t>(n), 0);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long BatchBioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;  // IPv4 and UDP headers, as the dgram BIO
    default: return 0;
  }
}

const BIO_METHOD* BatchBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls send batch");
    BIO_meth_set_write(m, BatchBioWrite);
    BIO_meth_set_ctrl(m, BatchBioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// One DTLS connection shared by the receiver and the sender. OpenSSL's SSL object takes one call
// at a time, so each call runs under the lock; waits for the socket happen outside it.
class DtlsConn {
 public:
  DtlsConn(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) { batch_.fd = fd; }
  ~DtlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // After the handshake the records go through the batch; reads stay on the datagram BIO.
  Error UseSendBatch() {
    BIO* bio = BIO_new(BatchBioMethod());
    if (!bio) return Error::New(SslErrorText("dtls send batch"));
    BIO_set_data(bio, &batch_);
    std::lock_guard lock(mu_);
    SSL_set_bio(ssl_, SSL_get_rbio(ssl_), bio);
    return {};
  }

  // Seals each packet as one record and sends them in batches of up to kSendBatch datagrams.
  // One caller at a time (the sender); *bytes counts the plaintext taken.
  Error WriteBatch(std::span<const std::span<const uint8_t>> packets, size_t* bytes) {
    std::lock_guard send_lock(send_mu_);
    size_t done = 0;
    while (done < packets.size()) {
      net::NetFD::Use use(fd_);
      if (!use) return errors::NetClosing;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard lock(mu_);
        batch_.collecting = true;
        batch_.count = 0;
        while (done < packets.size() && batch_.count < kSendBatch) {
          const auto& p = packets[done];
          int rc = SSL_write(ssl_, p.data(), static_cast<int>(p.size()));
          if (rc <= 0) {
            err = SSL_get_error(ssl_, rc);
            ERR_clear_error();
            break;
          }
          *bytes += static_cast<size_t>(rc);
          ++done;
        }
        batch_.collecting = false;
      }
      if (Error e = Flush()) return e;
      if (err == SSL_ERROR_NONE) continue;
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return Error::New("dtls write failed");
      if (Error e = fd_.Wait(net::NetFD::kWrite)) return e;
    }
    return {};
  }

  Error Handshake(TimePoint deadline) {
    for (;;) {
      int rc, err;
      timeval tv{};
      bool timer;
      {
        std::lock_guard lock(mu_);
        rc = SSL_connect(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        timer = DTLSv1_get_timeout(ssl_, &tv) == 1;
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
          return Error::New(SslErrorText("dtls handshake failed"));
      }
      if (rc == 1) return {};
      if (Now() >= deadline) return errors::Timeout;
      TimePoint wake = deadline;
      if (timer)
        wake = std::min(
            wake, After(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)));
      fd_.SetDeadline(net::NetFD::kRead, wake);
      Error w = fd_.Wait(net::NetFD::kRead);
      fd_.SetDeadline(net::NetFD::kRead, kNoDeadline);
      if (w && Is(w, errors::Timeout)) {
        std::lock_guard lock(mu_);
        DTLSv1_handle_timeout(ssl_);  // resends the flight
        continue;
      }
      if (w) return w;
    }
  }

  net::IoResult Read(std::span<uint8_t> p) {
    for (;;) {
      net::NetFD::Use use(fd_);
      if (!use) return {0, errors::NetClosing};
      if (Error e = fd_.Check(net::NetFD::kRead)) return {0, e};
      int rc, err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_read(ssl_, p.data(), static_cast<int>(p.size()));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_NONE) ERR_clear_error();
      }
      if (rc > 0) return {static_cast<size_t>(rc), {}};
      if (err == SSL_ERROR_ZERO_RETURN) return {0, errors::EOF_};
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return {0, Error::New("dtls read failed")};
      if (Error e = fd_.Wait(net::NetFD::kRead)) return {0, e};
    }
  }

  void SetReadDeadline(TimePoint t) { fd_.SetDeadline(net::NetFD::kRead, t); }
  void Close() { fd_.Close(); }
  std::string CipherName() {
    std::lock_guard lock(mu_);
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c ? SSL_CIPHER_standard_name(c) : "";
  }

 private:
  // Hands the collected records to the kernel, waiting while the socket's buffer is full.
  Error Flush() {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iov{};
    for (size_t i = 0; i < batch_.count; ++i) {
      iov[i] = {batch_.slot[i].data(), batch_.len[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < batch_.count) {
      int n =
          sendmmsg(fd_.Sysfd(), msgs.data() + sent, static_cast<unsigned>(batch_.count - sent), 0);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
      if (Error e = fd_.Wait(net::NetFD::kWrite)) return e;
    }
    batch_.count = 0;
    return {};
  }

  net::NetFD fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;       // the SSL object and the batch's collecting state
  std::mutex send_mu_;  // one batch at a time
  SendBatch batch_;
};

constexpr int kDtlsSocketBuffer = 4 << 20;

Result<std::shared_ptr<DtlsConn>> Open(Client& c, const session::ConnSession& cs) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(session::Atoi(cs.DTLSPort)));
  if (inet_pton(AF_INET, cs.ServerAddress.c_str(), &to.sin_addr) != 1)
    return Error::New("invalid gateway address: " + cs.ServerAddress);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno);
  // The gateway sends a download in bursts faster than one reader drains them: the default
  // buffer (about 200 KiB) dropped a fifth of them, each a lost TCP segment inside the tunnel.
  // Root may go past the system's limit; elsewhere the limit holds.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    const int size = kDtlsSocketBuffer;
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int e = errno;
    close(fd);
    return ErrnoError(e);
  }
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  if (!ctx) {
    close(fd);
    return Error::New(SslErrorText("dtls context"));
  }
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // The gateway's resumed handshake carries no renegotiation information; ours never
  // renegotiates, so accepting such a server costs nothing here.
  SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_LEGACY_SERVER_CONNECT |
                               SSL_OP_NO_TICKET | SSL_OP_NO_QUERY_MTU);
  const bool verify = !base::Settings().InsecureSkipVerify;
  if (verify) {
    SSL_CTX_set_default_verify_paths(ctx);
    // The CA trusted for the TLS channel counts here too (it was read there already).
    const std::string& ca = c.gateway.profile.CAFile;
    if (!ca.empty()) SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  auto conn = std::make_shared<DtlsConn>(fd, ctx, ssl);  // owns fd, ctx and ssl from here
  uint16_t code = DtlsCipherSuite(cs.DTLSCipherSuite());
  const unsigned char code_bytes[2] = {static_cast<unsigned char>(code >> 8),
                                       static_cast<unsigned char>(code)};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, code_bytes);
  if (!cipher || SSL_set_cipher_list(ssl, SSL_CIPHER_get_name(cipher)) != 1)
    return Error::New(SslErrorText("dtls cipher suite not available"));
  if (verify) {
    std::string host =
        cs.Hostname.substr(0, cs.Hostname.rfind(':') == std::string::npos ? std::string::npos
                                                                          : cs.Hostname.rfind(':'));
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  DTLS_set_link_mtu(ssl, 1500);
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &to);
  SSL_set_bio(ssl, bio, bio);

  std::vector<uint8_t> id = DecodeSessionId(cs.DTLSId);
  if (id.size() > SSL_MAX_SSL_SESSION_ID_LENGTH) id.resize(SSL_MAX_SSL_SESSION_ID_LENGTH);
  SSL_SESSION* sess = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(sess, DTLS1_2_VERSION);
  SSL_SESSION_set1_id(sess, id.data(), static_cast<unsigned>(id.size()));
  SSL_SESSION_set1_master_key(sess, c.sess.PreMasterSecret.data(), c.sess.PreMasterSecret.size());
  SSL_SESSION_set_cipher(sess, cipher);
  SSL_SESSION_set_time(sess, static_cast<long>(time(nullptr)));
  SSL_SESSION_set_timeout(sess, 3600);
  int ok = SSL_set_session(ssl, sess);
  SSL_SESSION_free(sess);
  if (ok != 1) return Error::New(SslErrorText("dtls session"));
  return conn;
}

void DtlsSender(std::shared_ptr<DtlsConn> conn, session::ConnSessionPtr cs) {
  // Every packet waiting when the sender wakes goes out in one batch: one sendmmsg for up to
  // kSendBatch datagrams in place of a system call and a wake-up each.
  std::vector<std::array<uint8_t, proto::kPayloadSize + 1>> out(kSendBatch);
  std::array<std::span<const uint8_t>, kSendBatch> packets;
  for (;;) {
    if (cs->DSess->CloseChan->Fired()) break;
    auto v = cs->PayloadOutDTLS.Recv();
    if (!v || cs->DSess->CloseChan->Fired()) {
      if (v) proto::PutPayloadBuffer(std::move(*v));
      break;
    }
    size_t count = 0;
    for (;;) {
      proto::PayloadPtr p = std::move(*v);
      uint8_t* o = out[count].data();
      size_t n = 1;
      o[0] = p->Type;
      if (p->Type == kData) {
        std::memcpy(o + 1, p->Data.data(), p->Data.size());
        n += p->Data.size();
      }
      proto::PutPayloadBuffer(std::move(p));
      packets[count++] = {o, n};
      if (count == kSendBatch) break;
      v = cs->PayloadOutDTLS.TryRecv();
      if (!v) break;
    }
    size_t bytes = 0;
    Error err = conn->WriteBatch({packets.data(), count}, &bytes);
    cs->Stat->BytesSent += bytes;
    if (err) {
      base::Error("dtls payloadOut to server error:", err);
      break;
    }
  }
  base::Info("dtls payloadOut to server exit");
  conn->Close();
  cs->DSess->Close();
}

}  // namespace

void DtlsChannel(Client& c, session::ConnSessionPtr cs) {
  auto opened = Open(c, *cs);
  Error err = opened.ok() ? Error() : opened.error();
  if (!err) {
    err = (*opened)->Handshake(After(std::chrono::seconds(20)));
    if (err && Is(err, errors::Timeout)) err = Error::New("dtls handshake timed out after 20 s");
  }
  if (err) {
    base::Error("dtls channel:", err);
    cs->DtlsSetupChan->Fire();
    base::Info("dtls channel exit");
    if (opened.ok()) (*opened)->Close();
    return;
  }
  std::shared_ptr<DtlsConn> conn = *opened;
  if (cs->CloseChan->Fired()) {  // the tunnel ended during the handshake
    conn->Close();
    cs->DtlsSetupChan->Fire();
    return;
  }
  if (Error e = conn->UseSendBatch()) {
    base::Error("dtls channel:", e);
    conn->Close();
    cs->DtlsSetupChan->Fire();
    return;
  }
  cs->DtlsConnected = true;
  cs->DtlsSetupChan->Fire();
  cs->SetDTLSCipherSuite(conn->CipherName());
  base::Info("dtls channel negotiation succeeded");
  c.SpawnOnPacketPath("lantrel-dtls-send", [conn, cs] { DtlsSender(conn, cs); });

  const Duration deadline = std::chrono::seconds(DetectionSeconds(cs->DTLSDpdTime) + 5);
  for (;;) {
    if (cs->ResetDTLSReadDead.exchange(false)) conn->SetReadDeadline(After(deadline));
    proto::PayloadPtr p = proto::GetPayloadBuffer();
    auto r = conn->Read(p->Data);
    if (r.err) {
      proto::PutPayloadBuffer(std::move(p));
      base::Error("dtls server to payloadIn error:", r.err);
      break;
    }
    cs->Stat->BytesReceived += r.n;
    auto action = ClassifyDatagram({p->Data.data(), r.n});
    if (action == DatagramAction::kDeliver && r.n > 1) {
      std::memmove(p->Data.data(), p->Data.data() + 1, r.n - 1);
      p->Data.resize(r.n - 1);
      p->Type = kData;
      if (!cs->PayloadIn.Send(std::move(p))) {
        proto::PutPayloadBuffer(std::move(p));
        break;
      }
    } else if (action == DatagramAction::kAnswerDpd) {
      p->Type = kDpdResp;
      p->Data.resize(0);
      if (!cs->PayloadOutDTLS.Send(std::move(p))) {
        proto::PutPayloadBuffer(std::move(p));
        break;
      }
    } else {
      proto::PutPayloadBuffer(std::move(p));  // an empty packet is nothing to deliver
      if (action == DatagramAction::kDpdResponse) base::Debug("dtls receive DPD-RESP");
      if (action == DatagramAction::kEnd) break;
    }
    if (cs->DSess->CloseChan->Fired()) break;
  }
  base::Info("dtls channel exit");
  conn->Close();
  cs->DSess->Close();
}

}  // namespace torvane::sslvpn::vpn

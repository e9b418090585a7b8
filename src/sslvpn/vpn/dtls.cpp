#include "sslvpn/vpn/dtls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// One DTLS connection shared by the receiver and the sender. OpenSSL's SSL object takes one call
// at a time, so each call runs under the lock; waits for the socket happen outside it.
class DtlsConn {
 public:
  DtlsConn(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~DtlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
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

  net::IoResult Write(std::span<const uint8_t> p) {
    for (;;) {
      net::NetFD::Use use(fd_);
      if (!use) return {0, errors::NetClosing};
      int rc, err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_write(ssl_, p.data(), static_cast<int>(p.size()));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_NONE) ERR_clear_error();
      }
      if (rc > 0) return {static_cast<size_t>(rc), {}};
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return {0, Error::New("dtls write failed")};
      if (Error e = fd_.Wait(net::NetFD::kWrite)) return {0, e};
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
  net::NetFD fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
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
  uint8_t out[proto::kPayloadSize + 1];
  for (;;) {
    if (cs->DSess->CloseChan->Fired()) break;
    auto v = cs->PayloadOutDTLS.Recv();
    if (!v || cs->DSess->CloseChan->Fired()) {
      if (v) proto::PutPayloadBuffer(std::move(*v));
      break;
    }
    proto::PayloadPtr p = std::move(*v);
    size_t n = 1;
    out[0] = p->Type;
    if (p->Type == kData) {
      std::memcpy(out + 1, p->Data.data(), p->Data.size());
      n += p->Data.size();
    }
    proto::PutPayloadBuffer(std::move(p));
    auto r = conn->Write({out, n});
    if (r.err) {
      base::Error("dtls payloadOut to server error:", r.err);
      break;
    }
    cs->Stat->BytesSent += r.n;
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

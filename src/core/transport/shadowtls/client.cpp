#include <openssl/rand.h>

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/shadowtls/data_conn.h"
#include "core/transport/shadowtls/shadowtls.h"

namespace torvane::transport::shadowtls {

const Error ErrNotAuthenticated = Error::Sentinel(
    "shadow-tls: the server did not prove the password (no ShadowTLS front, or no TLS 1.3)");
const Error ErrBadRecordMac = Error::Sentinel("shadow-tls: bad record MAC");

namespace {

// Under the TLS engine during the handshake: hands the engine one record per read, so that the
// engine reads no record past the end of its handshake. Version 2 hashes every byte it hands
// on; version 3 takes ServerRandom from the ServerHello (not from a HelloRetryRequest) and undoes
// the front's marks on the application-data records, noting whether there were any.
class HandshakeReader final : public net::ConnWrapper {
 public:
  HandshakeReader(std::shared_ptr<RecordReader> reader, int version, std::string password)
      : ConnWrapper(reader->Conn()),
        reader_(std::move(reader)),
        version_(version),
        password_(std::move(password)),
        hash_(password_) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (pos_ == pending_.size()) {
      auto next = reader_->Next();
      if (!next.ok()) return {0, next.error()};
      pending_.assign(next->begin(), next->end());
      pos_ = 0;
      if (version_ == 2) hash_.Update(pending_);
      if (version_ == 3) Unmark();
    }
    const size_t n = std::min(p.size(), pending_.size() - pos_);
    std::memcpy(p.data(), pending_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  bool ReaderReplaceable() const override { return false; }

  const RunningHmac& Hash() const { return hash_; }
  bool Authenticated() const { return marked_ && !unmarked_; }
  // The running MACs keyed by ServerRandom (version 3, after the ServerHello).
  const std::optional<RunningHmac>& HandshakeMac() const { return sr_mac_; }
  const Bytes& ServerRandom() const { return server_random_; }
  // What the engine has not taken of the record handed out last.
  ByteView Unconsumed() const { return ByteView(pending_).subspan(pos_); }

 private:
  void Unmark() {
    if (!sr_mac_) {
      // A HelloRetryRequest passes as it came: the ServerHello after it keys the marks.
      if (auto sh = ParseServerHelloRecord(pending_); sh && !sh->retry) {
        server_random_ = sh->random;
        sr_mac_.emplace(password_);
        sr_mac_->Update(server_random_);
        key_ = XorKey(password_, server_random_);
      }
      return;
    }
    if (pending_[0] != kApplicationData) return;
    ByteView body = ByteView(pending_).subspan(kHeaderSize);
    if (body.size() >= kTagSize) {
      if (sr_mac_->CheckTagged(body)) {
        marked_ = true;
        Bytes out(kHeaderSize + body.size() - kTagSize);
        PutHeader(out.data(), kApplicationData, body.size() - kTagSize);
        std::memcpy(out.data() + kHeaderSize, body.data() + kTagSize, body.size() - kTagSize);
        XorWith(out.data() + kHeaderSize, out.size() - kHeaderSize, key_);
        pending_ = std::move(out);
        return;
      }
    }
    unmarked_ = true;
  }

  std::shared_ptr<RecordReader> reader_;
  const int version_;
  const std::string password_;
  Bytes pending_;
  size_t pos_ = 0;
  RunningHmac hash_;  // version 2
  // version 3
  std::optional<RunningHmac> sr_mac_;
  Bytes server_random_, key_;
  bool marked_ = false, unmarked_ = false;
};

// What a browser that reached an ordinary site would do next: ask for a page and read the
// answer. The request's length varies, so that it marks nothing.
void AskForPage(const ContextPtr& ctx, const std::shared_ptr<tls::Conn>& c,
                const std::string& host) {
  uint8_t r[2];
  RAND_bytes(r, 2);
  std::string path = "/";
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0, n = r[0] % 24; i < n; ++i) path.push_back(kChars[(r[1] + i * 7) % 36]);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto finish = net::SetupContextForConn(ctx, c->Raw());
  c->SetDeadline(After(seconds(10)));
  if (!c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                         request.size()))
           .err) {
    uint8_t buf[4096];
    c->Read(buf);
  }
  Error none;
  finish(&none);
}

Result<std::shared_ptr<tls::ClientConfig>> EngineConfig(const ContextPtr& ctx,
                                                        const ShadowTLSOption& o) {
  tls::TLSClientOptions t;
  t.ServerName = o.Host;
  t.InsecureSkipVerify = o.SkipCertVerify;
  t.NextProtos = o.ALPN;
  t.Fingerprint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  auto config = tls::NewTLSClientConfig(t);
  if (!config.ok()) return config.error();
  auto engine = tls::EngineClientConfig(ctx, *config);
  if (!engine.ok()) return engine.error();
  std::shared_ptr<tls::ClientConfig> c = *engine;
  // Each connection is a fresh handshake: the fronts pass a hello on by its own marks.
  c->sessions = nullptr;
  if (o.Version == 1) {
    c->hello = tls::PlainHello();
    tls::CapAtTLS12(c->hello);
    return c;
  }
  auto [profile, found] = tls::GetFingerprint(o.ClientFingerprint);
  if (!found) {
    c->hello = tls::PlainHello();
    return c;
  }
  c->hello = tls::HelloLayoutFor(profile);
  if (o.ALPN.size() == 1 && o.ALPN[0] == "http/1.1")
    if (Error e = tls::BuildWebsocketHandshakeState(c->hello)) return e;
  if (o.Version == 2)
    if (Error e = tls::BuildRemovedX25519MLKEM768HandshakeState(c->hello)) return e;
  return c;
}

}  // namespace

Result<net::ConnPtr> NewShadowTLS(const ContextPtr& ctx, const net::ConnPtr& conn,
                                  const ShadowTLSOption& option) {
  if (option.Version < 1 || option.Version > 3)
    return Errorf("shadow-tls: unknown version: %d", option.Version);
  auto engine = EngineConfig(ctx, option);
  if (!engine.ok()) return engine.error();
  std::shared_ptr<tls::ClientConfig> config = *engine;

  if (option.Version == 1) {
    auto c = tls::Client(ctx, conn, config);
    if (!c.ok()) return c.error();
    // What came after the handshake is the front's stream already.
    return net::ConnPtr(net::NewCachedConn(conn, (*c)->TakeUndecrypted()));
  }

  if (option.Version == 3) {
    config->patch_hello = [password = option.Password](tls::ClientHelloBuild& h) {
      return h.SetSessionId(V3SessionId(password, h.raw));
    };
  }
  auto reader = std::make_shared<RecordReader>(conn);
  auto under = std::make_shared<HandshakeReader>(reader, option.Version, option.Password);
  auto c = tls::Client(ctx, under, config);
  if (!c.ok()) return c.error();
  std::shared_ptr<tls::Conn> session = *c;
  // The engine read whole records, one at a time: what it holds back, it holds as records.
  Bytes held = session->TakeUndecrypted();
  held.insert(held.begin(), under->Unconsumed().begin(), under->Unconsumed().end());

  DataConnConfig d;
  d.reader = reader;
  if (option.Version == 2) {
    reader->Unread(held);
    d.first_write_prefix = under->Hash().Digest(kV2TagSize);
    d.leftover_session = session;
    return net::ConnPtr(std::make_shared<DataConn>(std::move(d)));
  }
  if (!under->Authenticated() || !held.empty()) {
    AskForPage(ctx, session, option.Host);
    session->Close();
    return ErrNotAuthenticated;
  }
  const Bytes& random = under->ServerRandom();
  d.write_mac = SeededMac(option.Password, random, "C");
  d.read_mac = SeededMac(option.Password, random, "S");
  d.leftover_mac = *under->HandshakeMac();
  return net::ConnPtr(std::make_shared<DataConn>(std::move(d)));
}

}  // namespace torvane::transport::shadowtls

/*
 * Checks the user's options once into a shared config, then runs a TLS handshake that carries a
 * keyed proof in the ClientHello's session id and turns the connection into a Restls stream.
 * NewRestls puts HandshakeIo between the TLS engine and the RecordReader; the engine calls back
 * into SignHello for its hello and into Retry for a record that does not open. What HandshakeIo
 * noted on the way, the ServerRandom and the last record written, goes into the Conn at the end.
 * The same reader serves both phases, so bytes read ahead during the handshake are put back before
 * the Conn takes over.
 */
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/messages.h"
#include "core/transport/restls/conn.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/records.h"

namespace torvane::transport::restls {

const Error ErrNotRestls =
    Error::Sentinel("restls: the server did not prove the password (no Restls server)");

namespace {

using shadowtls::RecordReader;

// Under the TLS engine during the handshake. Reads hand the engine one record each, so that it
// reads nothing past its handshake; they note ServerRandom and the server's first protected
// record (the one after its change_cipher_spec, or its first application-data record), which
// the engine offers back (Retry) when it does not open as it came. Writes note the last record
// the engine sent: its Finished, once the handshake is done.
class HandshakeIo final : public net::ConnWrapper {
 public:
  // The base class is initialised first, so reader->Conn() still sees the pointer that reader_
  // then moves from.
  HandshakeIo(std::shared_ptr<RecordReader> reader, KeyPtr key)
      : ConnWrapper(reader->Conn()), reader_(std::move(reader)), key_(std::move(key)) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    // A record larger than p is spread over several calls: with 105 bytes pending and room for 5,
    // this call leaves pos_ at 5 and the next one goes on from there without touching the reader.
    if (pos_ == pending_.size()) {
      auto next = reader_->Next();
      if (!next.ok()) return {0, next.error()};
      pending_.assign(next->begin(), next->end());
      pos_ = 0;
      // Must run before the engine gets a byte of the record, so that the mark and the record to
      // compare with are ready when Retry is called.
      Note();
    }
    const size_t n = std::min(p.size(), pending_.size() - pos_);
    std::memcpy(p.data(), pending_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The engine writes whole records.
    for (ByteView rest = p; rest.size() >= kHeaderSize;) {
      // The length is big-endian: bytes 01 02 give 258, plus the header. When one write holds
      // several records, each overwrites the one before and the last stays.
      const size_t len = kHeaderSize + (static_cast<size_t>(rest[3]) << 8 | rest[4]);
      if (rest.size() < len) break;
      last_written_.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len));
      rest = rest.subspan(len);
    }
    return inner_->Write(p);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  std::optional<Bytes> Retry(ByteView record) {
    if (mark_.empty() || first_protected_.empty() ||
        !std::equal(record.begin(), record.end(), first_protected_.begin(), first_protected_.end()))
      return std::nullopt;
    // Tells that the marked form was handed out, not that it opened; NewRestls looks at it only
    // after the handshake has succeeded.
    marked_ = true;
    return Marked(record, mark_);
  }
  bool MarkSeen() const { return marked_; }
  const Bytes& ServerRandom() const { return server_random_; }
  const Bytes& LastWritten() const { return last_written_; }
  ByteView Unconsumed() const { return ByteView(pending_).subspan(pos_); }

 private:
  void Note() {
    // Records before the ServerHello are passed over, and the one that yields the random is never
    // itself taken for a protected record.
    if (server_random_.empty()) {
      if (auto random = ServerRandomOf(pending_)) {
        server_random_ = std::move(*random);
        mark_ = MarkOf(*key_, server_random_);
      }
      return;
    }
    if (!first_protected_.empty()) return;
    if (pending_[0] == shadowtls::kChangeCipherSpec) {
      after_ccs_ = true;
      return;
    }
    // In TLS 1.2 the server's Finished keeps the handshake record type, so only the
    // change_cipher_spec before it tells that it is protected.
    if (after_ccs_ || pending_[0] == shadowtls::kApplicationData) first_protected_ = pending_;
  }

  std::shared_ptr<RecordReader> reader_;
  KeyPtr key_;
  Bytes pending_;
  size_t pos_ = 0;
  Bytes server_random_, mark_, first_protected_, last_written_;
  bool after_ccs_ = false;
  bool marked_ = false;
};

// The entries of a key_share extension (its data without the list length), and the
// identities of a pre_shared_key extension (without their length).
ByteView ListBody(const tls::HelloExtension* e) {
  if (!e || e->data.size() < 2) return {};
  const size_t len = static_cast<size_t>(e->data[0]) << 8 | e->data[1];
  // The clamp keeps a length larger than the data in range. For pre_shared_key the list ends
  // before the binders, which TLS 1.3 computes over the hello with its session id, so the proof
  // cannot cover them.
  return ByteView(e->data).subspan(2, std::min(len, e->data.size() - 2));
}

Error SignHello(const ClientConfig& c, tls::ClientHelloBuild& h) {
  if (c.tls12) {
    // The proof covers the ECDHE public key, which TLS 1.2 normally makes only after the server's
    // reply; ecdhe12_group in NewRestls has it made early.
    if (!h.ecdhe12) return Error::New("restls: no TLS 1.2 key share was made");
    const tls::HelloExtension* ticket = h.Find(tls::ext::kSessionTicket);
    return h.SetSessionId(
        SessionId12(*c.key, h.ecdhe12->Public(), ticket ? ByteView(ticket->data) : ByteView()));
  }
  return h.SetSessionId(SessionId13(*c.key, ListBody(h.Find(tls::ext::kKeyShare)),
                                    ListBody(h.Find(tls::ext::kPreSharedKey))));
}

}  // namespace

Result<ClientConfigPtr> NewClientConfig(const RestlsOption& o) {
  if (o.Password.empty()) return Error::New("restls: missing password");
  if (o.Host.empty()) return Error::New("restls: missing host");
  auto c = std::make_shared<ClientConfig>();
  if (o.VersionHint == "tls12")
    c->tls12 = true;
  else if (o.VersionHint != "tls13")
    return Errorf("restls: unknown version-hint %q (tls12 or tls13)", o.VersionHint);
  auto script = Script::Parse(o.RestlsScript);
  if (!script.ok()) return script.error();
  c->script = std::move(*script);
  c->host = o.Host;
  c->key = std::make_shared<Key>(o.Password);
  auto [profile, found] = tls::GetFingerprint(o.ClientFingerprint);
  // An unknown fingerprint is no error: the hello keeps its default layout.
  if (found) c->hello = tls::HelloLayoutFor(profile);
  return ClientConfigPtr(std::move(c));
}

Result<net::ConnPtr> NewRestls(const ContextPtr& ctx, const net::ConnPtr& conn,
                               const ClientConfigPtr& config) {
  if (!config) return Error::New("restls: no client settings");
  auto reader = std::make_shared<RecordReader>(conn);
  auto io = std::make_shared<HandshakeIo>(reader, config->key);
  auto engine = std::make_shared<tls::ClientConfig>();
  engine->server_name = config->host;
  engine->insecure_skip_verify = true;  // the mark proves the front (restls.h)
  engine->hello = config->hello;
  if (config->tls12) engine->ecdhe12_group = tls::group::kX25519;
  engine->patch_hello = [config](tls::ClientHelloBuild& h) { return SignHello(*config, h); };
  // The weak pointer keeps the hook from owning io; once io is gone, the hook answers as for an
  // unknown record.
  engine->retry_record = [weak = std::weak_ptr<HandshakeIo>(io)](ByteView record) {
    auto io = weak.lock();
    return io ? io->Retry(record) : std::nullopt;
  };
  auto c = tls::Client(ctx, io, engine);
  if (!c.ok()) return c.error();
  std::shared_ptr<tls::Conn> session = *c;
  // The handshake can succeed with a plain TLS server too, so a missing mark is what tells them
  // apart. The state is read before Close, and the version is compared before the curve, which
  // matters only when both sides are on TLS 1.2.
  if (!io->MarkSeen()) {
    const tls::ConnectionState state = session->State();
    const uint16_t version = state.version;
    session->Close();
    if ((version == tls::kVersionTLS12) != config->tls12)
      return Errorf("%w: the server agreed on TLS %s, version-hint is %s", ErrNotRestls,
                    version == tls::kVersionTLS12 ? "1.2" : "1.3",
                    config->tls12 ? "tls12" : "tls13");
    if (config->tls12 && state.group != tls::group::kX25519)
      return Errorf("%w: the server chose a curve other than X25519", ErrNotRestls);
    return ErrNotRestls;
  }
  // The engine read whole records, one at a time: what it holds back, it holds as records.
  Bytes held = session->TakeUndecrypted();
  held.insert(held.begin(), io->Unconsumed().begin(), io->Unconsumed().end());
  reader->Unread(held);
  ConnConfig d;
  d.reader = reader;
  d.key = config->key;
  d.server_random = io->ServerRandom();
  d.client = true;
  // This is the Finished only while nothing has been written since the handshake.
  d.finished_record = io->LastWritten();
  d.script = config->script.ForConnection();
  d.leftover_session = session;
  return net::ConnPtr(std::make_shared<Conn>(std::move(d)));
}

}  // namespace torvane::transport::restls

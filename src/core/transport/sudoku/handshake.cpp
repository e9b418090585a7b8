/*
 * Sets up keyed sessions between a client and a server whose traffic is encoded with lookup tables
 * and sealed by a record layer. ClientHandshake and ServerHandshake swap hellos over a live
 * connection under pre-shared keys, derive session keys from an X25519 exchange and switch to them
 * with Rekey. The server must first learn which table the client used, which it does by trying the
 * received bytes against its candidates. The early variant runs the same exchange over memory
 * buffers, so that the hellos can travel as HTTP payloads, and wraps a connection with the
 * finished keys afterwards. ReadServerSession comes after a server handshake: it reads the first
 * request and lifts the read deadline left on the connection.
 */
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/bytes.h"

#include <openssl/rand.h>

#include <chrono>
#include <deque>

#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/httpmask/legacy.h"
#include "core/transport/sudoku/httpmask/server.h"

namespace torvane::transport::sudoku {
namespace {

// Applies in both directions and includes the limit itself: with the server's clock at 1000,
// stamps from 940 to 1060 pass, while 939 and 1061 are refused.
constexpr int64_t kMaxSkewSeconds = 60;

// An empty clock falls back to the system's wall clock. Hello stamps are compared between two
// machines, so a steady clock with an arbitrary starting point would not do here.
int64_t UnixNow(const UnixClock& clock) {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unset mode counts as legacy, and case and surrounding blanks don't matter: " Legacy " matches
// too. The disable flag is tested first and overrides whatever mode is set.
bool IsLegacyMode(const ProtocolConfig& c) {
  if (c.disable_http_mask) return false;
  std::string m = AsciiLower(utils::TrimSpace(c.http_mask_mode));
  return m.empty() || m == "legacy";
}

// Attaches the bytes received so far to the error, so that a caller can get them back through
// Suspicious(). The text is taken before cause is moved into the new error; the other order would
// read a moved-from object.
Error SuspiciousError(Error cause, std::vector<uint8_t> recorded) {
  auto d = std::make_shared<SuspiciousDetail>();
  d->recorded = std::move(recorded);
  std::string text = cause.Text();
  return Error::WithDetail(std::move(text), std::move(d), std::move(cause));
}

// A connection over memory: reads the handed-in bytes, then the end of the stream; writes are
// collected. The codecs and the record layer run over it without a network.
class MemoryConn final : public net::Conn {
 public:
  // Keeps only a view of the input: the caller's bytes must stay alive and unmoved for as long as
  // anything reads through this connection.
  explicit MemoryConn(std::span<const uint8_t> b = {}) : b_(b) {}
  IoResult Read(std::span<uint8_t> p) override {
    // Running dry is reported as the end of the stream, not as a wait for more. Table probing
    // relies on this to tell a hello that is still incomplete from one that is wrong.
    if (b_.empty()) return {0, errors::EOF_};
    size_t n = std::min(p.size(), b_.size());
    std::copy_n(b_.begin(), n, p.begin());
    b_ = b_.subspan(n);
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    written_.insert(written_.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  const std::vector<uint8_t>& Written() const { return written_; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::span<const uint8_t> b_;
  std::vector<uint8_t> written_;
};

// Returns the very same pointer when the table has no opposite, so ClientCodec can compare
// pointers to see whether the two directions differ.
TablePtr DownTable(const TablePtr& t) {
  auto d = t->OppositeDirection();
  return d ? d : t;
}

// A hello under table, read from bytes: empty error when it is one within the time window.
Error ProbeHandshakeBytes(std::span<const uint8_t> bytes, const ProtocolConfig& config,
                          const TablePtr& table, const UnixClock& clock) {
  // Reads only, over a throwaway connection, so no downlink is needed and nothing reaches the
  // network. The replay check is left out on purpose of the result: ServerHandshake reads the same
  // hello again and makes that check there, once.
  auto ro = std::make_shared<MemoryConn>(bytes);
  auto uplink = std::make_shared<Conn>(ro, table, 0, 0, false);
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(config.key));
  // The server's side passes s2c before c2s; the client's side passes them the other way round.
  // Swapping them on one side alone would leave the two ends with keys that don't match.
  auto rc = RecordConn::New(uplink, config.aead_method, psk.s2c, psk.c2s);
  if (!rc.ok()) return rc.error();
  auto msg = ReadKIPMessage(**rc);
  if (!msg.ok()) return msg.error();
  if (msg->type != kKIPClientHello) return Errorf("unexpected handshake message: %d", msg->type);
  auto hello = DecodeKIPClientHelloPayload(msg->payload);
  if (!hello.ok()) return hello.error();
  // This error is not an end of stream, so SelectTableByProbe drops the table instead of waiting
  // for more bytes.
  if (std::abs(UnixNow(clock) - hello->timestamp) > kMaxSkewSeconds)
    return Error::New("time skew/replay");
  return {};
}

// The client's codec over raw: the classic uplink with table; the downlink packed, or classic
// with the table's opposite when it has one.
net::ConnPtr ClientCodec(const net::ConnPtr& raw, const TablePtr& table, int padding_min,
                         int padding_max, bool pure) {
  auto uplink = std::make_shared<Conn>(raw, table, padding_min, padding_max, false);
  TablePtr down = DownTable(table);
  net::ConnPtr reader;
  // When pure is set and the table has no opposite, neither branch applies and reader stays null.
  // The uplink codec then serves both directions by itself.
  if (!pure)
    reader = std::make_shared<PackedConn>(raw, down, padding_min, padding_max);
  else if (down != table)
    reader = std::make_shared<Conn>(raw, down, padding_min, padding_max, false);
  if (!reader) return uplink;
  // The write callback shares ownership of uplink, which keeps the codec alive after this function
  // returns. The list of closers is empty, so closing the result closes just raw.
  return std::make_shared<DirectionalConn>(
      raw, reader, [uplink](std::span<const uint8_t> p) { return uplink->Write(p); },
      std::vector<std::function<Error()>>{});
}

// The server's codec over raw with the uplink given (it may record or hold sniffed bytes).
std::shared_ptr<DirectionalConn> ServerCodec(const net::ConnPtr& raw, net::ConnPtr uplink,
                                             const TablePtr& table, int padding_min,
                                             int padding_max, bool pure) {
  // The downlink's closers go along with its write function, so that DirectionalConn::Close can
  // run them while raw is still open.
  auto downlink = NewServerDownlinkWriter(raw, DownTable(table), padding_min, padding_max, pure);
  return std::make_shared<DirectionalConn>(raw, std::move(uplink), downlink.write,
                                           downlink.closers);
}

}  // namespace

const SuspiciousDetail* Suspicious(const Error& err) { return DetailOf<SuspiciousDetail>(err); }

// Copies the writer under the lock and calls it outside, so a slow write doesn't block
// ReplaceWriter or Close. A write already under way finishes with the writer it started with, even
// if that is replaced meanwhile.
IoResult DirectionalConn::Write(std::span<const uint8_t> p) {
  Writer w;
  {
    std::lock_guard lock(mu_);
    w = writer_;
  }
  return w(p);
}

// Swapping the list out under the lock means that a second or concurrent Close finds it empty and
// runs no closer twice. The closers go before the inner connection is closed, because they may
// still have output to send through it. A failing closer doesn't stop the rest; the first error is
// returned, and the inner connection's own error only if the closers had none.
Error DirectionalConn::Close() {
  std::vector<std::function<Error()>> closers;
  {
    std::lock_guard lock(mu_);
    closers.swap(closers_);
  }
  Error first;
  for (auto& c : closers)
    if (Error e = c(); e && !first) first = e;
  Error e = inner_->Close();
  return first ? first : e;
}

// Reports success without doing anything when the inner connection can't close one direction
// alone. The closers are not run here; they wait for Close.
Error DirectionalConn::CloseWrite() {
  if (inner_->CanCloseWrite()) return inner_->CloseWrite();
  return {};
}

// The previous closers are dropped without being run, so a swap belongs before the old writer has
// taken any data. ServerHandshake does it before it writes the server hello.
void DirectionalConn::ReplaceWriter(Writer w, std::vector<std::function<Error()>> closers) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
  closers_ = std::move(closers);
}

// Narrows the candidates by decoding everything received so far under each of them, reading more
// while several are still possible. On failure the result still holds the consumed bytes, which
// the caller needs for its error record.
std::pair<ProbeResult, Error> SelectTableByProbe(httpmask::HeadReader& r,
                                                 const ProtocolConfig& config,
                                                 const std::vector<TablePtr>& tables,
                                                 const UnixClock& clock) {
  ProbeResult out;
  // Counts null entries too, since they are filtered out only afterwards: 255 entries pass, 256
  // are refused.
  if (tables.size() >= 256) return {out, Errorf("too many table candidates: %d", tables.size())};
  std::vector<TablePtr> candidates;
  for (const auto& t : tables)
    if (t) candidates.push_back(t);
  if (candidates.empty()) return {out, Error::New("no table candidates")};
  // Starts with what the reader already holds, such as bytes peeked during the check for an HTTP
  // header.
  out.consumed = r.Drain();
  // Bytes still held by the reader are gone from the raw connection, so they must be added here;
  // otherwise the codec built from consumed would miss part of the stream. This moves out away, so
  // it has to be the last use of it.
  auto choose = [&](TablePtr t) {
    auto rest = r.Drain();
    out.consumed.insert(out.consumed.end(), rest.begin(), rest.end());
    out.table = std::move(t);
    return std::pair<ProbeResult, Error>{std::move(out), Error()};
  };
  // A single candidate skips the loop and is accepted untested; a wrong key or table then shows up
  // when ServerHandshake reads the hello. Each round decodes from the first byte again, as no
  // decoder state is kept between rounds.
  while (candidates.size() > 1) {
    std::vector<TablePtr> keep;
    for (const auto& t : candidates) {
      Error e = ProbeHandshakeBytes(out.consumed, config, t, clock);
      // The first table that yields a valid hello wins, so the order of the configured tables
      // decides if more than one would fit.
      if (!e) return choose(t);
      // An end of stream means the hello may just be incomplete, so the table stays in play. Other
      // errors rule it out for good.
      if (Is(e, errors::EOF_) || Is(e, errors::UnexpectedEOF)) keep.push_back(t);
    }
    candidates = std::move(keep);
    if (candidates.empty()) return {std::move(out), Error::New("handshake table selection failed")};
    // The last table standing is taken by elimination, perhaps before a whole hello has arrived.
    // Reading on is then left to the real codec, which can wait on the connection.
    if (candidates.size() == 1) break;
    // Checked before reading: with 65535 bytes one more read is made, with 65536 the probe gives
    // up. The total can therefore end above 65536.
    if (out.consumed.size() > 65535)
      return {std::move(out), Errorf("handshake probe exceeded %d bytes", 65536)};
    auto [more, err] = r.ReadSome(4096);
    // Appended before the error is looked at, so that bytes delivered together with a failure
    // still reach the caller's record.
    out.consumed.insert(out.consumed.end(), more.begin(), more.end());
    if (err) return {std::move(out), Errorf("handshake probe read failed: %w", err)};
  }
  return choose(candidates.front());
}

Result<net::ConnPtr> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& config,
                                     const UnixClock& clock) {
  if (Error e = config.Validate()) return Errorf("invalid config: %w", e);
  // The mask header is written to raw directly, ahead of the codec, because the server strips it
  // from the plain stream before it starts decoding.
  if (IsLegacyMode(config)) {
    if (Error e = httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, config.server_address,
                                                                 config.http_mask_path_root))
      return Errorf("write http mask failed: %w", e);
  }
  auto pick = PickClientTable(config);
  if (!pick.ok()) return pick.error();
  const std::string seed = ClientAEADSeed(config.key);

  net::ConnPtr codec = ClientCodec(raw, pick->table, config.padding_min, config.padding_max,
                                   config.enable_pure_downlink);

  auto psk = DerivePSKDirectionalBases(seed);
  auto rc = RecordConn::New(codec, config.aead_method, psk.c2s, psk.s2c);
  if (!rc.ok()) return Errorf("setup crypto failed: %w", rc.error());
  RecordConn& conn = **rc;
  // From here on a failure closes the connection. The earlier returns, from validation to crypto
  // setup, don't close raw.
  auto fail = [&](Error e) -> Result<net::ConnPtr> {
    conn.Close();
    return e;
  };

  auto kp = GenerateX25519();
  if (!kp.ok()) return fail(Errorf("ecdh generate failed: %w", kp.error()));
  KIPClientHello hello;
  if (RAND_bytes(hello.nonce.data(), 16) != 1)
    return fail(Errorf("nonce generate failed: %w", Error::New("crypto/rand: read failed")));
  hello.timestamp = UnixNow(clock);
  hello.user_hash = KIPUserHashFromKey(config.key);
  hello.client_pub = kp->pub;
  hello.features = kKIPFeatures;
  // The hint is sent only when the table choice asks for it; the server resolves it in
  // ResolveClientHelloTable.
  if (pick->send_hint) {
    hello.has_table_hint = true;
    hello.table_hint = pick->hint;
  }
  if (Error e = WriteKIPMessage(conn, kKIPClientHello, hello.Encode()))
    return fail(Errorf("write client hello failed: %w", e));
  auto msg = ReadKIPMessage(conn);
  if (!msg.ok()) return fail(Errorf("read server hello failed: %w", msg.error()));
  if (msg->type != kKIPServerHello)
    return fail(Errorf("unexpected handshake message: %d", msg->type));
  auto sh = DecodeKIPServerHelloPayload(msg->payload);
  if (!sh.ok()) return fail(Errorf("decode server hello failed: %w", sh.error()));
  // The server must echo the nonce, which ties its reply to this hello and rejects a reply made
  // for another one.
  if (sh->nonce != hello.nonce) return fail(Error::New("handshake nonce mismatch"));
  auto shared = X25519SharedSecret(kp->priv, sh->server_pub);
  if (!shared.ok()) return fail(Errorf("ecdh failed: %w", shared.error()));
  auto sess = DeriveSessionDirectionalBases(seed, *shared, hello.nonce);
  if (!sess.ok()) return fail(Errorf("derive session keys failed: %w", sess.error()));
  // Both hellos travel under the pre-shared keys, so the switch has to wait until the server's
  // hello has been read. What follows in either direction uses the session keys.
  if (Error e = conn.Rekey(sess->c2s, sess->s2c)) return fail(Errorf("rekey failed: %w", e));
  return net::ConnPtr(*rc);
}

Result<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& config,
                                              ReplayProtector& replay, const UnixClock& clock) {
  if (!raw) return Error::New("nil conn");
  if (Error e = config.Validate()) return Errorf("invalid config: %w", e);
  // Zero and negative settings both mean 5 seconds.
  const int timeout = config.handshake_timeout_seconds > 0 ? config.handshake_timeout_seconds : 5;
  // One deadline covers the handshake's reads as a whole, so a slow sender can't extend it byte by
  // byte. A failure lifts it in fail; after success it stays in force until ReadServerSession has
  // its first message.
  raw->SetReadDeadline(Now() + std::chrono::seconds(timeout));
  // A tunnel whose hellos went with its HTTP exchange runs under the session keys already.
  if (auto hash = httpmask::EarlyHandshakeUserHash(*raw))
    return ServerHandshakeResult{raw, HandshakeMeta{*hash}};
  // Lifts the deadline but leaves raw open, so the caller can still use the connection together
  // with the recorded bytes.
  auto fail = [&](Error e) -> Result<ServerHandshakeResult> {
    raw->SetReadDeadline(kNoDeadline);
    return e;
  };

  // May take more from raw than has been asked for yet. Until its contents are drained into the
  // codec, the input must be read through head, or bytes would be lost.
  httpmask::HeadReader head(*raw, 4096);
  std::vector<uint8_t> header;
  if (IsLegacyMode(config)) {
    auto [peek, perr] = head.Peek(4);
    // A header is consumed only if the stream starts like an HTTP request. In legacy mode a client
    // that sends no mask thus goes straight to the table probe.
    if (httpmask::LooksLikeHTTPRequestStart(peek)) {
      auto [consumed, err] = httpmask::ConsumeHeader(head);
      if (err) {
        auto rest = head.Drain();
        consumed.insert(consumed.end(), rest.begin(), rest.end());
        return fail(SuspiciousError(Errorf("invalid http header: %w", err), std::move(consumed)));
      }
      // Kept for the failure paths below, which put it in front of the recorded bytes to give the
      // input in its original order.
      header = std::move(consumed);
    }
  }
  const auto tables = config.Candidates();
  auto [probe, perr] = SelectTableByProbe(head, config, tables, clock);
  if (perr) {
    std::vector<uint8_t> rec = header;
    rec.insert(rec.end(), probe.consumed.begin(), probe.consumed.end());
    return fail(SuspiciousError(perr, std::move(rec)));
  }
  // The probe has already taken these bytes from raw, so the codec is given them to start with and
  // the hello is decoded a second time, now through the connection that stays in use.
  auto uplink = std::make_shared<Conn>(raw, probe.table, config.padding_min, config.padding_max,
                                       true, std::move(probe.consumed));
  auto codec = ServerCodec(raw, uplink, probe.table, config.padding_min, config.padding_max,
                           config.enable_pure_downlink);
  const std::string seed = ServerAEADSeed(config.key);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rc = RecordConn::New(codec, config.aead_method, psk.s2c, psk.c2s);
  if (!rc.ok()) return fail(Errorf("setup crypto failed: %w", rc.error()));
  // Joins the header with what the uplink has buffered and recorded. This works only while
  // recording is on, so it must not be used after StopRecording.
  auto suspicious = [&](Error cause) {
    std::vector<uint8_t> rec = header;
    auto got = uplink->GetBufferedAndRecorded();
    rec.insert(rec.end(), got.begin(), got.end());
    return fail(SuspiciousError(std::move(cause), std::move(rec)));
  };
  RecordConn& conn = **rc;
  auto msg = ReadKIPMessage(conn);
  if (!msg.ok()) return suspicious(Errorf("handshake read failed: %w", msg.error()));
  if (msg->type != kKIPClientHello)
    return suspicious(Errorf("unexpected handshake message: %d", msg->type));
  auto hello = DecodeKIPClientHelloPayload(msg->payload);
  if (!hello.ok()) return suspicious(Errorf("decode client hello failed: %w", hello.error()));
  // Needed although the probe checks it as well: a table accepted as the sole candidate or by
  // elimination gets here without its hello having been checked.
  if (std::abs(UnixNow(clock) - hello->timestamp) > kMaxSkewSeconds)
    return suspicious(Error::New("time skew/replay"));
  const std::string user = UserHashHex(hello->user_hash);
  // Comes after the time window, so stale hellos never reach the replay store. It takes Now() and
  // not the injected clock.
  if (!replay.Allow(user, Now(), hello->nonce)) return suspicious(Error::New("replay"));
  auto chosen = ResolveClientHelloTable(probe.table, tables, &*hello);
  if (!chosen.ok()) return suspicious(Errorf("resolve table hint failed: %w", chosen.error()));
  // The client's hint can name another table than the one its hello was read with. Only the
  // downlink is switched; the uplink goes on decoding with the probed table. This must happen
  // before the server hello is written, or that hello would go out under the old table.
  if (*chosen != probe.table) {
    auto d = NewServerDownlinkWriter(raw, DownTable(*chosen), config.padding_min,
                                     config.padding_max, config.enable_pure_downlink);
    codec->ReplaceWriter(d.write, d.closers);
  }
  auto kp = GenerateX25519();
  if (!kp.ok()) return suspicious(Errorf("ecdh generate failed: %w", kp.error()));
  auto shared = X25519SharedSecret(kp->priv, hello->client_pub);
  if (!shared.ok()) return suspicious(Errorf("ecdh failed: %w", shared.error()));
  auto sess = DeriveSessionDirectionalBases(seed, *shared, hello->nonce);
  if (!sess.ok()) return suspicious(Errorf("derive session keys failed: %w", sess.error()));
  KIPServerHello sh;
  sh.nonce = hello->nonce;
  sh.server_pub = kp->pub;
  // Only features known to both sides survive: if the client offered 6 and this side supported 3,
  // the answer would be 2.
  sh.selected_feats = hello->features & kKIPFeatures;
  if (Error e = WriteKIPMessage(conn, kKIPServerHello, sh.Encode()))
    return suspicious(Errorf("write server hello failed: %w", e));
  // Has to follow the server hello, which the client still reads under the pre-shared keys.
  if (Error e = conn.Rekey(sess->s2c, sess->c2s)) return suspicious(Errorf("rekey failed: %w", e));
  // The recording serves only the failure paths above; left on, it would go on collecting session
  // traffic.
  uplink->StopRecording();
  return ServerHandshakeResult{*rc, HandshakeMeta{user}};
}

Result<ServerSession> ReadServerSession(net::ConnPtr conn, const HandshakeMeta& meta) {
  if (!conn) return Error::New("nil conn");
  // Starts out as an error just to have a value; the loop assigns it before it is read. It is
  // declared outside because the loop condition and the switch both need it.
  Result<KIPMessage> msg = Error();
  do {
    msg = ReadKIPMessage(*conn);
    // Skipped messages don't lift the deadline, so a peer can't hold the connection open by
    // sending nothing else.
    if (!msg.ok()) return msg.error();
  } while (msg->type == kKIPSkipped);
  conn->SetReadDeadline(kNoDeadline);  // the handshake's time-out ends with the first message
  ServerSession s;
  s.conn = conn;
  s.user_hash = meta.user_hash;
  // Only the TCP request carries a target address in its payload. The other two kinds leave target
  // unset, so callers must look at type first.
  switch (msg->type) {
    case kKIPOpenTCP: {
      auto addr = DecodeAddress(msg->payload);
      if (!addr.ok()) return Errorf("decode target address failed: %w", addr.error());
      s.type = SessionType::kTCP;
      s.target = addr->first;
      return s;
    }
    case kKIPStartMux: s.type = SessionType::kMultiplex; return s;
    case kKIPStartUoT: s.type = SessionType::kUoT; return s;
    default: return Errorf("unknown kip message: %d", msg->type);
  }
}

}  // namespace torvane::transport::sudoku

namespace torvane::transport::sudoku {

// Encodes a complete client hello into memory for the HTTP request to carry. The private key and
// the nonce stay in the state, because ProcessResponse needs the same pair to check the reply and
// derive the session keys.
Result<std::shared_ptr<EarlyClientState>> EarlyClientState::New(
    const EarlyCodecConfig& cfg, TablePtr table, uint32_t hint, bool send_hint,
    const std::array<uint8_t, 8>& user_hash, uint32_t features, const UnixClock& clock) {
  if (!table) return Error::New("nil table");
  auto s = std::shared_ptr<EarlyClientState>(new EarlyClientState());
  s->cfg_ = cfg;
  s->table_ = std::move(table);
  auto kp = GenerateX25519();
  if (!kp.ok()) return Errorf("ecdh generate failed: %w", kp.error());
  s->ephemeral_ = kp->priv;
  if (RAND_bytes(s->nonce_.data(), 16) != 1)
    return Errorf("nonce generate failed: %w", Error::New("crypto/rand: read failed"));
  auto mem = std::make_shared<MemoryConn>();
  auto codec = ClientCodec(mem, s->table_, cfg.padding_min, cfg.padding_max, cfg.pure_downlink);
  auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto rc = RecordConn::New(codec, cfg.aead, psk.c2s, psk.s2c);
  if (!rc.ok()) return Errorf("client early crypto setup failed: %w", rc.error());
  KIPClientHello hello;
  hello.timestamp = UnixNow(clock);
  hello.user_hash = user_hash;
  hello.nonce = s->nonce_;
  hello.client_pub = kp->pub;
  hello.features = features;
  if (send_hint) {
    hello.has_table_hint = true;
    hello.table_hint = hint;
  }
  if (Error e = WriteKIPMessage(**rc, kKIPClientHello, hello.Encode()))
    return Errorf("write early client hello failed: %w", e);
  s->request_ = mem->Written();
  return s;
}

// Decodes the reply with a fresh codec and record layer under the pre-shared keys, independent of
// those that wrote the request. A failure at any step returns before the state is touched, so
// ready_ is not set by a bad reply.
Error EarlyClientState::ProcessResponse(std::span<const uint8_t> b) {
  auto mem = std::make_shared<MemoryConn>(b);
  auto codec = ClientCodec(mem, table_, cfg_.padding_min, cfg_.padding_max, cfg_.pure_downlink);
  auto psk = DerivePSKDirectionalBases(cfg_.psk);
  auto rc = RecordConn::New(codec, cfg_.aead, psk.c2s, psk.s2c);
  if (!rc.ok()) return Errorf("client early crypto setup failed: %w", rc.error());
  auto msg = ReadKIPMessage(**rc);
  if (!msg.ok()) return Errorf("read early server hello failed: %w", msg.error());
  if (msg->type != kKIPServerHello)
    return Errorf("unexpected early handshake message: %d", msg->type);
  auto sh = DecodeKIPServerHelloPayload(msg->payload);
  if (!sh.ok()) return Errorf("decode early server hello failed: %w", sh.error());
  if (sh->nonce != nonce_) return Error::New("early handshake nonce mismatch");
  auto shared = X25519SharedSecret(ephemeral_, sh->server_pub);
  if (!shared.ok()) return Errorf("ecdh failed: %w", shared.error());
  auto sess = DeriveSessionDirectionalBases(cfg_.psk, *shared, nonce_);
  if (!sess.ok()) return Errorf("derive session keys failed: %w", sess.error());
  // Keys and flag change under one lock, so WrapConn can't see ready_ set while the keys are still
  // missing.
  std::lock_guard lk(mu_);
  session_ = *sess;
  ready_ = true;
  return Error();
}

bool EarlyClientState::Ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

// Copies the keys under the lock and builds the codec outside it. The record layer starts on the
// session keys at once, without a Rekey, because the hellos have already passed over HTTP.
Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr c) {
  DirectionalBases sess;
  {
    std::lock_guard lk(mu_);
    if (!ready_) return Error::New("early handshake not completed");
    sess = session_;
  }
  auto codec = ClientCodec(c, table_, cfg_.padding_min, cfg_.padding_max, cfg_.pure_downlink);
  auto rc = RecordConn::New(codec, cfg_.aead, sess.c2s, sess.s2c);
  if (!rc.ok()) return Errorf("setup client session crypto failed: %w", rc.error());
  return net::ConnPtr(*rc);
}

namespace {

// The server handshake for one table, from request bytes to reply bytes. Its checks match those of
// ServerHandshake, but it works in memory and keeps the session keys for a connection that is
// wrapped later.
Result<EarlyServerState> ProcessEarlyForTable(const EarlyCodecConfig& cfg,
                                              const EarlyReplayCheck& replay, const TablePtr& table,
                                              const std::vector<TablePtr>& tables,
                                              std::span<const uint8_t> request,
                                              const UnixClock& clock) {
  auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto in = std::make_shared<MemoryConn>(request);
  auto uplink = std::make_shared<Conn>(in, table, cfg.padding_min, cfg.padding_max, false);
  auto codec = ServerCodec(in, uplink, table, cfg.padding_min, cfg.padding_max, cfg.pure_downlink);
  auto rc = RecordConn::New(codec, cfg.aead, psk.s2c, psk.c2s);
  if (!rc.ok()) return rc.error();
  auto msg = ReadKIPMessage(**rc);
  if (!msg.ok()) return msg.error();
  if (msg->type != kKIPClientHello) return Errorf("unexpected handshake message: %d", msg->type);
  auto hello = DecodeKIPClientHelloPayload(msg->payload);
  if (!hello.ok()) return hello.error();
  if (std::abs(UnixNow(clock) - hello->timestamp) > kMaxSkewSeconds)
    return Error::New("time skew/replay");
  const std::string user = UserHashHex(hello->user_hash);
  // An empty replay callback turns the check off. It runs only once the hello has been decoded and
  // found within the time window, so attempts with tables that don't fit never reach it.
  if (replay && !replay(user, hello->nonce)) return Error::New("replay detected");
  auto chosen = ResolveClientHelloTable(table, tables, &*hello);
  if (!chosen.ok()) return Errorf("resolve table hint failed: %w", chosen.error());
  auto kp = GenerateX25519();
  if (!kp.ok()) return Errorf("ecdh generate failed: %w", kp.error());
  auto shared = X25519SharedSecret(kp->priv, hello->client_pub);
  if (!shared.ok()) return Errorf("ecdh failed: %w", shared.error());
  auto sess = DeriveSessionDirectionalBases(cfg.psk, *shared, hello->nonce);
  if (!sess.ok()) return Errorf("derive session keys failed: %w", sess.error());
  auto out = std::make_shared<MemoryConn>();
  // The reply gets its own buffer and the table resolved from the hint, which may differ from the
  // one the request was decoded with.
  auto out_up = std::make_shared<Conn>(out, *chosen, cfg.padding_min, cfg.padding_max, false);
  auto out_codec =
      ServerCodec(out, out_up, *chosen, cfg.padding_min, cfg.padding_max, cfg.pure_downlink);
  // Still the pre-shared keys: the client can't derive the session keys until it has read this
  // reply.
  auto orc = RecordConn::New(out_codec, cfg.aead, psk.s2c, psk.c2s);
  if (!orc.ok()) return Errorf("server early crypto setup failed: %w", orc.error());
  KIPServerHello sh;
  sh.nonce = hello->nonce;
  sh.server_pub = kp->pub;
  sh.selected_feats = hello->features & kKIPFeatures;
  if (Error e = WriteKIPMessage(**orc, kKIPServerHello, sh.Encode()))
    return Errorf("write early server hello failed: %w", e);
  out_codec->Close();  // the packed downlink's closer: nothing of the hello stays behind
  EarlyServerState st;
  // Must be copied after Close, since the closers may still write the end of the encoded hello
  // into the buffer.
  st.response_payload = out->Written();
  st.user_hash = user;
  st.cfg = cfg;
  st.table = *chosen;
  st.session = *sess;
  return st;
}

}  // namespace

// Tries the tables in order until one decodes the request. If none does, the first table's error
// is reported: with A and B both failing, the caller sees A's. The generic message remains for a
// list that holds only null entries.
Result<EarlyServerState> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                   const EarlyReplayCheck& replay,
                                                   const std::vector<TablePtr>& tables,
                                                   std::span<const uint8_t> request,
                                                   const UnixClock& clock) {
  if (request.empty()) return Error::New("empty early payload");
  if (tables.empty()) return Error::New("no tables configured");
  Error first;
  for (const auto& t : tables) {
    if (!t) continue;
    auto st = ProcessEarlyForTable(cfg, replay, t, tables, request, clock);
    if (st.ok()) return st;
    if (!first) first = st.error();
    // A refusal after the hello was read under this table holds for every table.
    if (st.error().Text() == "replay detected" || st.error().Text() == "time skew/replay")
      return st.error();
  }
  return first ? first : Error::New("early handshake probe failed");
}

// Both directions run on the resolved table. The state is only read, so wrapping a connection
// leaves it unchanged.
Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr c) const {
  auto uplink = std::make_shared<Conn>(c, table, cfg.padding_min, cfg.padding_max, false);
  auto codec = ServerCodec(c, uplink, table, cfg.padding_min, cfg.padding_max, cfg.pure_downlink);
  auto rc = RecordConn::New(codec, cfg.aead, session.s2c, session.c2s);
  if (!rc.ok()) return Errorf("setup server session crypto failed: %w", rc.error());
  return net::ConnPtr(*rc);
}

}  // namespace torvane::transport::sudoku

namespace torvane::transport::sudoku {

// The hello is built and stamped right here, not when it is sent: a request that arrives more than
// 60 seconds later fails the server's time check. The callbacks share ownership of the state,
// which lives until the last of them is gone.
Result<std::shared_ptr<httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    const ProtocolConfig& config, const UnixClock& clock) {
  auto pick = PickClientTable(config);
  if (!pick.ok()) return pick.error();
  EarlyCodecConfig ec{ClientAEADSeed(config.key), config.aead_method, config.enable_pure_downlink,
                      config.padding_min, config.padding_max};
  auto st = EarlyClientState::New(ec, pick->table, pick->hint, pick->send_hint,
                                  KIPUserHashFromKey(config.key), kKIPFeatures, clock);
  if (!st.ok()) return st.error();
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  auto state = *st;
  h->request_payload = state->RequestPayload();
  h->handle_response = [state](std::span<const uint8_t> b) { return state->ProcessResponse(b); };
  h->ready = [state] { return state->Ready(); };
  h->wrap_conn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
  return h;
}

std::shared_ptr<const httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    const ProtocolConfig& config, ReplayProtector& replay) {
  EarlyCodecConfig ec{ServerAEADSeed(config.key), config.aead_method, config.enable_pure_downlink,
                      config.padding_min, config.padding_max};
  auto tables = config.Candidates();
  auto h = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  // Captured as a bare pointer: the replay protector must outlive the returned object and its
  // copies of prepare. The settings and tables are copied, so config itself may go away.
  ReplayProtector* rp = &replay;
  h->prepare =
      [ec, tables,
       rp](std::span<const uint8_t> request) -> Result<httpmask::PreparedServerEarlyHandshake> {
    auto check = [rp](const std::string& user, const std::array<uint8_t, 16>& nonce) {
      return rp->Allow(user, Now(), nonce);
    };
    auto st = ProcessEarlyClientPayload(ec, check, tables, request);
    if (!st.ok()) return st.error();
    httpmask::PreparedServerEarlyHandshake p;
    p.response_payload = st->response_payload;
    p.user_hash = st->user_hash;
    // The payload and user hash are copied out above, before the move empties the state. The
    // shared pointer keeps the session keys alive for wrap_conn after prepare has returned.
    auto state = std::make_shared<EarlyServerState>(std::move(*st));
    p.wrap_conn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
    return p;
  };
  return h;
}

}  // namespace torvane::transport::sudoku

/*
 * Turns a user id, a security name and a destination into a connection that speaks VMess over an
 * existing one. Client::New derives the account's keys once; each Dial draws fresh body keys and a
 * response check byte, has SealHeader encode and seal them, and gives the result to a ClientConn,
 * which owes it until the first write or SendHeader. The reading direction runs on keys hashed
 * from the request's own, and the check byte ties the response to this request. Whether the
 * account has alter IDs selects the AEAD or the legacy form, for both headers alike.
 */
#include "core/transport/vmess/vmess_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/utils/uuid.h"

namespace torvane::transport::vmess {

const Error ErrUnsupportedSecurity = Error::Sentinel("vmess: unsupported security type");
const Error ErrBadResponse = Error::Sentinel("vmess: unexpected response header");

namespace {

// The client's side of a stream: the request header leaves with the first write (or alone,
// in the non-early form), and the response header is checked before the first payload.
class ClientConn final : public BodyConn {
 public:
  // The Source holds only a reference to *inner. Moving inner into the base here would be unsafe
  // to combine with that dereference, since the order in which the two arguments are initialised
  // is unspecified.
  ClientConn(net::ConnPtr inner, const Request& request, std::vector<uint8_t> header, bool aead,
             bool packet)
      : BodyConn(inner, std::make_unique<Source>(*inner),
                 BodyWriter(request.security, request.options, request.body),
                 BodyReader(request.security, request.options, ResponseKeys(request.body, aead)),
                 std::move(header), packet),
        request_(request),
        aead_(aead) {}

  std::optional<bool> NeedHandshake() const override { return HeaderOwed(); }

 private:
  Error BeforeRead() override { return ReadResponse(); }

  // Reads and checks the response header in two takes (the fixed part, then the rest whose
  // length it gives); each take is whole or nothing, so a read deadline in between loses
  // nothing and the next read goes on from there.
  Error ReadResponse() {
    // Derived again on each call, because a read that hit its deadline comes back through here;
    // request_ is const, so the keys come out the same.
    const BodyKeys keys = ResponseKeys(request_.body, aead_);
    if (aead_) {
      if (response_rest_ == 0) {
        // An end of stream here stays EOF_, as no byte of the response has come yet; once the
        // length is known, the same end is reported as UnexpectedEOF.
        auto sealed_len = source().Take(2 + Aead::kOverhead);
        if (!sealed_len.ok()) return sealed_len.error();
        auto len_key = Kdf16(keys.key, {AsBytes("AEAD Resp Header Len Key")});
        auto len_iv = Kdf(keys.iv, {AsBytes("AEAD Resp Header Len IV")});
        uint8_t len_bytes[2];
        if (!Aead(AeadKind::Aes128Gcm, len_key)
                 .Open(len_iv.data(), sealed_len->data(), sealed_len->size(), len_bytes))
          return ErrBadResponse;
        const size_t len = GetU16(len_bytes);
        // Four bytes is the least that lets head[0] and head[3] be read below.
        if (len < 4) return ErrBadResponse;
        // Set only after the length has authenticated. From then on a retry skips the first take,
        // whose bytes are already gone from the source.
        response_rest_ = len + Aead::kOverhead;
      }
      auto sealed = source().Take(response_rest_);
      if (!sealed.ok())
        return sealed.error() == errors::EOF_ ? errors::UnexpectedEOF : sealed.error();
      auto key = Kdf16(keys.key, {AsBytes("AEAD Resp Header Key")});
      auto iv = Kdf(keys.iv, {AsBytes("AEAD Resp Header IV")});
      // Opened in place: the plaintext overwrites the sealed bytes in the source's buffer, so head
      // must be used before the next Take.
      if (!Aead(AeadKind::Aes128Gcm, key)
               .Open(iv.data(), sealed->data(), sealed->size(), sealed->data()))
        return ErrBadResponse;
      const auto head = sealed->first(sealed->size() - Aead::kOverhead);
      // head[3] is the length of the command that follows the four fixed bytes. A head of 10 bytes
      // thus admits a command of at most 6.
      if (head[0] != request_.response_check || size_t(head[3]) + 4 > head.size())
        return ErrBadResponse;
      // The sealed header does not pass through the CFB stream, so the stream is set only now and
      // starts at the first body byte.
      if (request_.security == Security::Legacy)
        source().SetCfb(std::make_unique<CfbStream>(keys.key, keys.iv, true));
      return Error();
    }
    if (response_rest_ == 0) {
      // The legacy header is itself encrypted, so the stream must be set before the first take. A
      // retry may start it afresh: a take that failed on a deadline consumed nothing.
      source().SetCfb(std::make_unique<CfbStream>(keys.key, keys.iv, true));
      auto fixed = source().Take(4);
      if (!fixed.ok()) return fixed.error();
      if ((*fixed)[0] != request_.response_check) return ErrBadResponse;
      // A command of 5 bytes stores 6 and 5 are taken below; an empty one stores 1, which skips
      // that take.
      response_rest_ = size_t((*fixed)[3]) + 1;  // the command, and one so that 0 means unread
    }
    if (response_rest_ > 1) {
      auto command = source().Take(response_rest_ - 1);
      if (!command.ok())
        return command.error() == errors::EOF_ ? errors::UnexpectedEOF : command.error();
    }
    // Under the legacy security the body continues the header's CFB stream where it stopped; other
    // bodies are not in it, so it goes once the command has been taken.
    if (request_.security != Security::Legacy) source().SetCfb(nullptr);
    return Error();
  }

  const Request request_;
  const bool aead_;
  size_t response_rest_ = 0;  // bytes of the response header still to take, once known
};

}  // namespace

// On x86 the processor is asked at run time. On 64-bit ARM the choice is fixed at compile time, so
// a build without the crypto extension enabled uses ChaCha20-Poly1305 on any processor.
Security AutoSecurity() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("aes")) return Security::Aes128Gcm;
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRYPTO)
  return Security::Aes128Gcm;
#endif
  return Security::Chacha20Poly1305;
}

Result<Security> ParseSecurity(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "auto") return AutoSecurity();
  if (lower == "none") return Security::None;
  if (lower == "zero") return Security::Zero;
  if (lower == "aes-128-cfb") return Security::Legacy;
  if (lower == "aes-128-gcm") return Security::Aes128Gcm;
  if (lower == "chacha20-poly1305") return Security::Chacha20Poly1305;
  return Errorf("%w: %s", ErrUnsupportedSecurity, name);
}

Bytes16 CmdKey(const Bytes16& id) {
  return Md5({id, AsBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21")});
}

// Each id is hashed from the one before, so a larger count only extends the list. A count of 0
// gives an empty list, which Client::aead() reads as the AEAD form.
std::vector<Bytes16> AlterIds(const Bytes16& id, int count) {
  std::vector<Bytes16> out;
  Bytes16 prev = id;
  for (int i = 0; i < count; ++i) {
    // MD5 of the previous id and a salt, extended with a second salt until it differs.
    std::vector<uint8_t> input(prev.begin(), prev.end());
    auto salt = AsBytes("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
    input.insert(input.end(), salt.begin(), salt.end());
    Bytes16 next;
    // An id equal to its predecessor would repeat itself for the rest of the chain.
    for (;;) {
      next = Md5({input});
      if (next != prev) break;
      auto more = AsBytes("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
      input.insert(input.end(), more.begin(), more.end());
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

// The hash follows the form of the header, not the body security, so a "aes-128-cfb" body under an
// AEAD header still gets SHA-256 keys.
BodyKeys ResponseKeys(const BodyKeys& request, bool aead) {
  BodyKeys out;
  if (aead) {
    auto k = Sha256(request.key);
    auto v = Sha256(request.iv);
    std::memcpy(out.key.data(), k.data(), 16);
    std::memcpy(out.iv.data(), v.data(), 16);
  } else {
    out.key = Md5({request.key});
    out.iv = Md5({request.iv});
  }
  return out;
}

namespace {
void PutPort(std::vector<uint8_t>& h, uint16_t port) {
  uint8_t b[2];
  PutU16(b, port);
  h.insert(h.end(), b, b + 2);
}
}  // namespace

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  uint8_t padding_len = 0;
  if (Error e = RandomBytes(std::span(&padding_len, 1))) return e;
  // Kept to 0..15, as the length shares one byte with the security.
  padding_len &= 0x0F;
  // The braces make one element of value 1, the version; parentheses would make a single zero
  // byte.
  std::vector<uint8_t> h{1};
  h.insert(h.end(), r.body.iv.begin(), r.body.iv.end());
  h.insert(h.end(), r.body.key.begin(), r.body.key.end());
  h.push_back(r.response_check);
  h.push_back(r.options);
  // Padding of 5 bytes with Aes128Gcm (3) gives 0x53.
  h.push_back(static_cast<uint8_t>(padding_len << 4 | static_cast<uint8_t>(r.security)));
  h.push_back(0);
  h.push_back(r.command);
  const std::string& host = r.destination.host;
  auto ip = net::IP::Parse(host);
  if (r.command == kCommandMux) {
    // A multiplexed session names no destination: each sub-stream names its own.
  } else if (ip.ok() && ip->Is4()) {
    // Types 1 and 3 imply their address size, 4 and 16 bytes; only a host name, type 2, carries a
    // length.
    PutPort(h, r.destination.port);
    auto b = ip->As4();
    h.push_back(1);
    h.insert(h.end(), b.begin(), b.end());
  } else if (ip.ok()) {
    PutPort(h, r.destination.port);
    auto b = ip->As16();
    h.push_back(3);
    h.insert(h.end(), b.begin(), b.end());
  } else {
    if (host.empty()) return Error::New("vmess: empty destination host");
    // The length goes into one byte, where 256 would wrap to 0.
    if (host.size() > 255) return Errorf("vmess: host name too long: %d bytes", host.size());
    PutPort(h, r.destination.port);
    h.push_back(2);
    h.push_back(static_cast<uint8_t>(host.size()));
    h.insert(h.end(), host.begin(), host.end());
  }
  const size_t at = h.size();
  h.resize(at + padding_len);
  if (Error e = RandomBytes(std::span(h.data() + at, padding_len))) return e;
  uint8_t sum[4];
  // The checksum covers everything before it, the random padding included, so it must be computed
  // last.
  PutU32(sum, Fnv1a32(h));
  h.insert(h.end(), sum, sum + 4);
  return h;
}

// The result is the 16-byte auth id, the sealed 2-byte length, an 8-byte nonce and the sealed
// header. Both seals also authenticate the auth id, and their keys depend on it and the nonce, so
// they differ from request to request.
Result<std::vector<uint8_t>> SealAeadHeader(const Bytes16& cmd_key, std::span<const uint8_t> header,
                                            int64_t now) {
  // Eight bytes of time, four random bytes, then the CRC-32 of those twelve, which is why the
  // random part is filled first.
  Bytes16 auth_plain;
  PutU64(auth_plain.data(), static_cast<uint64_t>(now));
  if (Error e = RandomBytes(std::span(auth_plain.data() + 8, 4))) return e;
  PutU32(auth_plain.data() + 12, Crc32(std::span(auth_plain.data(), 12)));
  const Bytes16 auth_id =
      AesEncryptBlock(Kdf16(cmd_key, {AsBytes("AES Auth ID Encryption")}), auth_plain);
  uint8_t nonce[8];
  if (Error e = RandomBytes(nonce)) return e;

  std::vector<uint8_t> out(auth_id.begin(), auth_id.end());
  const size_t len_at = out.size();
  out.resize(len_at + 2 + Aead::kOverhead);
  uint8_t len[2];
  // EncodeRequest yields at most 316 bytes (a 255-byte host and 15 of padding), well within the 16
  // bits; any other caller must stay below 65536.
  PutU16(len, static_cast<uint16_t>(header.size()));
  auto len_key = Kdf16(cmd_key, {AsBytes("VMess Header AEAD Key_Length"), auth_id, nonce});
  auto len_nonce = Kdf(cmd_key, {AsBytes("VMess Header AEAD Nonce_Length"), auth_id, nonce});
  Aead(AeadKind::Aes128Gcm, len_key).Seal(len_nonce.data(), len, 2, out.data() + len_at, auth_id);
  out.insert(out.end(), nonce, nonce + 8);
  const size_t header_at = out.size();
  // Resized before out.data() is taken below, since growing may move the buffer.
  out.resize(header_at + header.size() + Aead::kOverhead);
  auto key = Kdf16(cmd_key, {AsBytes("VMess Header AEAD Key"), auth_id, nonce});
  auto iv = Kdf(cmd_key, {AsBytes("VMess Header AEAD Nonce"), auth_id, nonce});
  Aead(AeadKind::Aes128Gcm, key)
      .Seal(iv.data(), header.data(), header.size(), out.data() + header_at, auth_id);
  return out;
}

Result<std::shared_ptr<Client>> Client::New(std::string_view user_id, std::string_view security,
                                            int alter_id, ClientOptions options) {
  auto sec = ParseSecurity(security);
  if (!sec.ok()) return sec.error();
  // The upper limit matches SealHeader, whose two random bytes can reach indexes up to 65535.
  if (alter_id < 0 || alter_id > 65535) return Errorf("vmess: invalid alterId: %d", alter_id);
  std::shared_ptr<Client> c(new Client());
  c->id_ = utils::UUIDMap(user_id).bytes;
  c->cmd_key_ = CmdKey(c->id_);
  c->alter_ids_ = AlterIds(c->id_, alter_id);
  c->security_ = *sec;
  c->options_ = std::move(options);
  // A caller may pass an empty function, and calling that would throw in SealHeader.
  if (!c->options_.now) c->options_.now = std::chrono::system_clock::now;
  return c;
}

Result<std::vector<uint8_t>> Client::SealHeader(const Request& request) const {
  auto plain = EncodeRequest(request);
  if (!plain.ok()) return plain.error();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
  if (aead()) return SealAeadHeader(cmd_key_, *plain, now);

  // Legacy: a time within 30 s of now, authenticated with a random alter ID; the header in
  // AES-128-CFB under the user's command key with the MD5 of the time four times as IV.
  uint8_t r[3];
  if (Error e = RandomBytes(r)) return e;
  // The remainder is 0..60, so the shift is -30..30: a byte of 200 leaves 17 and gives now - 13.
  const int64_t ts = now + (r[0] % 61) - 30;
  // The list is not empty here, as aead() has returned above, so the modulo is defined. Bytes 1
  // and 2 make 258, which among 64 ids selects index 2.
  const Bytes16& alter = alter_ids_[(size_t(r[1]) << 8 | r[2]) % alter_ids_.size()];
  uint8_t tsb[8];
  PutU64(tsb, static_cast<uint64_t>(ts));
  const Bytes16 auth = HmacMd5(alter, tsb);
  const Bytes16 iv = Md5({tsb, tsb, tsb, tsb});
  std::vector<uint8_t> out(auth.begin(), auth.end());
  out.insert(out.end(), plain->begin(), plain->end());
  // Encrypts only what follows the 16 authentication bytes, which stay readable.
  CfbStream(cmd_key_, iv, false).Apply(out.data() + 16, plain->size());
  return out;
}

Result<net::ConnPtr> Client::Dial(const net::ConnPtr& conn, const Destination& destination,
                                  uint8_t command, bool early) const {
  Request req;
  req.command = command;
  req.destination = destination;
  if (Error e = RandomBytes(req.body.key)) return e;
  if (Error e = RandomBytes(req.body.iv)) return e;
  if (Error e = RandomBytes(std::span(&req.response_check, 1))) return e;
  req.security = security_;
  req.options = kOptionChunkStream;
  if (security_ == Security::Zero) {
    // No body framing at all for streams; datagrams keep their chunks, which bound them.
    req.security = Security::None;
    // Multiplexed sessions keep their chunks too, as only the TCP command clears the options.
    if (command == kCommandTCP) req.options = 0;
  } else if (security_ != Security::Legacy) {
    // The legacy security does not come here and keeps the chunk stream option alone.
    req.options |= kOptionChunkMasking;
    if (options_.global_padding) req.options |= kOptionGlobalPadding;
    if (options_.authenticated_length && security_ != Security::None)
      req.options |= kOptionAuthenticatedLength;
  }
  auto header = SealHeader(req);
  if (!header.ok()) return header.error();
  auto c =
      std::make_shared<ClientConn>(conn, req, std::move(*header), aead(), command == kCommandUDP);
  // An early connection holds the header back so that it shares a write with the first payload;
  // otherwise a failed send means no connection is returned.
  if (!early) {
    if (Error e = c->SendHeader()) return e;
  }
  return net::ConnPtr(c);
}

Result<net::ConnPtr> Client::DialConn(const net::ConnPtr& conn, const Destination& d) const {
  return Dial(conn, d, kCommandTCP, false);
}
Result<net::ConnPtr> Client::DialEarlyConn(const net::ConnPtr& conn, const Destination& d) const {
  return Dial(conn, d, kCommandTCP, true);
}
Result<net::ConnPtr> Client::DialPacketConn(const net::ConnPtr& conn, const Destination& d) const {
  return Dial(conn, d, kCommandUDP, false);
}
Result<net::ConnPtr> Client::DialMuxConn(const net::ConnPtr& conn, bool early) const {
  // The name and port 0 never reach the wire: EncodeRequest writes no address for this command.
  return Dial(conn, {std::string(kMuxDestination), 0}, kCommandMux, early);
}
Result<net::ConnPtr> Client::DialEarlyPacketConn(const net::ConnPtr& conn,
                                                 const Destination& d) const {
  return Dial(conn, d, kCommandUDP, true);
}

}  // namespace torvane::transport::vmess

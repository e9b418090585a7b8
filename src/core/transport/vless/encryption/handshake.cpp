// The option texts, the padding grammar and draw, the relay chain, and the 1-RTT and 0-RTT
// handshakes of both ends, with the server's tickets and their clean-up.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

#include "core/common/crypto/blake3.h"
#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/mlkem.h"
#include "core/transport/vless/encryption/encryption.h"

namespace torvane::transport::vless::encryption {

namespace mlkem = tls::mlkem;

namespace {

constexpr size_t kX25519Size = 32;
// Both key-exchange messages put the ML-KEM part first and the 32 X25519 bytes after it. Each
// handshake builds and slices them by these offsets, so the order must change at both ends
// together.
constexpr size_t kMlkemKexSize = mlkem::kPublicKeySize + kX25519Size;    // 1216
constexpr size_t kServerKexSize = mlkem::kCiphertextSize + kX25519Size;  // 1120
// The server's key-exchange reply is sealed under the same relay-derived key as the client's
// hello. It passes this explicit nonce, and the client must open the reply with the same one.
constexpr uint8_t kMaxNonce[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::atomic<uint64_t> g_full{0}, g_resumed{0};

const Error kAuthFailed = Error::Sentinel("cipher: message authentication failed");

// Aborts when the generator fails, so that no key, IV or ticket is ever built from unfilled bytes
// and callers need no error path.
void Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint64_t RandomBelow(uint64_t n) {
  uint64_t x;
  Random(std::span(reinterpret_cast<uint8_t*>(&x), sizeof x));
  return n ? x % n : 0;  // n is small: the bias is negligible for padding choices
}

// Renders bytes as decimals between brackets, so 1, 2, 255 becomes "[1 2 255]".
std::string BracketList(ByteView b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Yields at least one piece: an empty text gives one empty piece, and "a..b" gives an empty middle
// one, so callers must test for empty pieces themselves. The pieces are views into s and last only
// as long as its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The decimal parser's errors, as a configuration author expects to see them.
Result<int64_t> Atoi(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Errorf("strconv.Atoi: parsing %s: value out of range", Quote(s));
  // from_chars stops at the first character it can't use, so "12x" parses as 12 with the pointer
  // short of the end. Comparing the pointer is what rejects it.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
    return Errorf("strconv.Atoi: parsing %s: invalid syntax", Quote(s));
  return v;
}

// An X25519 key pair: the private and the public bytes.
struct X25519Pair {
  Bytes priv, pub;
};

// Any 32 random bytes serve as an X25519 private key, so the public half is simply derived from
// them. The caller wipes priv once the agreement is done.
X25519Pair NewX25519() {
  X25519Pair p;
  p.priv.resize(32);
  Random(p.priv);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, p.priv.data(), 32);
  if (!k) std::abort();
  size_t n = 32;
  p.pub.resize(32);
  EVP_PKEY_get_raw_public_key(k, p.pub.data(), &n);
  EVP_PKEY_free(k);
  return p;
}

Result<Bytes> X25519PublicOf(ByteView priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) return Error::New("crypto/ecdh: invalid private key size");
  Bytes pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

// Fails on a peer key that isn't 32 bytes and on any OpenSSL failure, which includes the all-zero
// result of a low order point. The free calls below accept null, so one path cleans up whichever
// objects were made.
Result<Bytes> X25519Agree(ByteView priv, ByteView peer_pub) {
  const Error bad = Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  if (peer_pub.size() != 32) return Error::New("crypto/ecdh: invalid public key");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), 32);
  Bytes secret(32);
  size_t n = 32;
  EVP_PKEY_CTX* ctx = k && peer ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, secret.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(k);
  if (!ok) return bad;
  return secret;
}

std::array<uint8_t, 32> Hash32(ByteView b) {
  std::array<uint8_t, 32> h{};
  crypto::Blake3Hash(b, h);
  return h;
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The bytes a hop takes in the hello: an ephemeral public key for X25519, a ciphertext for ML-KEM.
size_t ItemSize(KeyKind k) { return k == KeyKind::X25519 ? kX25519Size : mlkem::kCiphertextSize; }

// Every hop except the last is followed by the 32-byte hash of the next hop's public key, hence
// the final subtraction. An X25519 hop and then an ML-KEM hop give 32 + 32 + 1088 = 1152. The list
// must not be empty or the subtraction wraps; both Init methods reject an empty key list first.
size_t RelaysLengthOf(const std::vector<KeyKind>& kinds) {
  size_t n = 0;
  for (KeyKind k : kinds) n += ItemSize(k) + 32;
  return n - 32;
}

// Returns a view, not a copy: the buffer must hold at least 16 bytes and must not reallocate while
// the IV is in use.
std::span<const uint8_t, 16> IVOf(const Bytes& hello) {
  return std::span<const uint8_t, 16>(hello.data(), 16);
}

// Sends a hello in fragments: the head with the first drawn length, then one fragment per
// further length, sleeping for gap i after fragment i.
Error SendFragments(net::Conn& conn, ByteView hello, size_t head, const PaddingDraw& d) {
  size_t off = 0;
  for (size_t i = 0; i < d.lens.size(); ++i) {
    // The drawn lengths add up to the padding that AppendPadding wrote, so with the head added to
    // the first fragment they cover the hello exactly. The clamp below keeps a longer draw inside
    // the buffer.
    size_t len = d.lens[i] + (i == 0 ? head : 0);
    len = std::min(len, hello.size() - off);
    if (len) {
      auto r = conn.Write(hello.subspan(off, len));
      if (r.err) return r.err;
      off += len;
    }
    // The gap is kept even when fragment i was empty and nothing was written.
    if (i < d.gaps_ms.size() && d.gaps_ms[i] > 0) runtime::SleepFor(milliseconds(d.gaps_ms[i]));
  }
  if (off < hello.size()) {
    auto r = conn.Write(hello.subspan(off));
    if (r.err) return r.err;
  }
  return Error();
}

// The padding records after a key exchange: the sealed length P - 18 and P - 34 sealed zeros.
void AppendPadding(Bytes& hello, AEAD& aead, size_t p) {
  // Needs p of at least 35, which ParsePadding and the default guarantee through the first length.
  // For p = 100 the body is 82: an 18-byte sealed length, then 66 zeros and a 16-byte tag, 100
  // bytes in all.
  const size_t body = p - 18;  // sealed part of the padding record
  uint8_t len[2] = {static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  size_t at = hello.size();
  hello.resize(at + 18 + body);
  aead.Seal(hello.data() + at, nullptr, len, {});
  at += 18;
  std::memset(hello.data() + at, 0, body - kTagSize);
  aead.Seal(hello.data() + at, nullptr, ByteView(hello.data() + at, body - kTagSize), {});
}

// Reads exactly n bytes, tag included, opens them in place and returns the n - 16 bytes of
// plaintext. Calls on one AEAD must follow the order in which the peer sealed its records.
Result<Bytes> ReadOpen(net::Conn& conn, AEAD& aead, size_t n, const uint8_t* nonce = nullptr) {
  Bytes b(n);
  auto r = net::ReadFull(conn, b);
  if (r.err) return r.err;
  if (!aead.Open(b.data(), nonce, b, {})) return kAuthFailed;
  b.resize(n - kTagSize);
  return b;
}

// The length alone tells the key kinds apart: 32 bytes for X25519, 1184 for an ML-KEM-768 public
// key.
std::optional<KeyKind> ClientKind(size_t n) {
  if (n == 32) return KeyKind::X25519;
  if (n == mlkem::kPublicKeySize) return KeyKind::MLKEM768;
  return std::nullopt;
}
// The server's ML-KEM entry is the 64-byte seed from which Init expands the key pair, not the
// expanded private key.
std::optional<KeyKind> ServerKind(size_t n) {
  if (n == 32) return KeyKind::X25519;
  if (n == 64) return KeyKind::MLKEM768;
  return std::nullopt;
}

// Splits an option into its mode, third part and the keys and padding after them.
struct OptionParts {
  int mode = 0;
  // A view into the option text, which must outlive this struct.
  std::string_view third;
  std::vector<Bytes> keys;
  std::string padding;
};

std::optional<OptionParts> SplitOption(std::string_view option, bool server) {
  auto parts = Split(option, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return std::nullopt;
  OptionParts out;
  if (parts[1] == "native")
    out.mode = 0;
  else if (parts[1] == "xorpub")
    out.mode = 1;
  else if (parts[1] == "random")
    out.mode = 2;
  else
    return std::nullopt;
  out.third = parts[2];
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length decides what a piece is: a 32-byte key takes 43 base64 characters, while a padding
    // piece such as "100-111-1111" takes 12. A piece of 20 characters or more must decode to a
    // valid key size or the whole option is refused. Keys keep their order, which is the hop
    // order.
    if (parts[i].size() >= 20) {
      auto key = DecodeRawURLBase64(parts[i]);
      if (!key || !(server ? ServerKind(key->size()) : ClientKind(key->size())))
        return std::nullopt;
      out.keys.push_back(std::move(*key));
    } else {
      // The option was split at dots, which also separate padding pieces, so they are joined again
      // for ParsePadding.
      if (!out.padding.empty()) out.padding += '.';
      out.padding += parts[i];
    }
  }
  return out;
}

// The server's option with its private keys hidden, for error texts.
std::string HideKeys(std::string_view option) {
  std::string out;
  auto parts = Split(option, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    // The threshold must stay equal to the one in SplitOption, or a piece taken there as a key
    // would be shown here.
    out += parts[i].size() >= 20 ? std::string_view("[hidden]") : parts[i];
  }
  return out;
}

// Lifetime "N", "N-M", optionally followed by "s".
bool ParseLifetime(std::string_view s, int64_t& from, int64_t& to) {
  // "600s" gives 600 and 0, "300-600s" gives 300 and 600, and "0s" gives 0 and 0, which turns
  // tickets off. The outputs are written only on success.
  if (!s.empty() && s.back() == 's') s.remove_suffix(1);
  auto nums = Split(s, '-');
  if (nums.size() > 2) return false;
  int64_t v[2] = {0, 0};
  for (size_t i = 0; i < nums.size(); ++i) {
    auto n = nums[i];
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v[i]);
    // A ticket carries its lifetime in two bytes: a longer one would be cut on the wire.
    if (ec != std::errc() || v[i] > 65535) return false;
  }
  from = v[0];
  to = nums.size() == 2 ? v[1] : 0;
  return true;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- padding ---

int64_t RandBetween(int64_t a, int64_t b) {
  // The upper end is exclusive unless both ends are equal: 50 and 100 give 50 to 99, while 35 and
  // 35 give 35. The bounds may come in either order.
  if (a == b) return a;
  const int64_t lo = std::min(a, b), hi = std::max(a, b);
  return lo + static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(hi - lo)));
}

// Pieces alternate between lengths and gaps, each as chance-from-to.
// "100-111-1111.75-0-111.50-0-3333" holds two lengths with one gap between them, and its total
// counts as 1111 + 3333 = 4444. An empty text gives an empty Padding, for which CreatPadding uses
// its default.
Result<Padding> ParsePadding(std::string_view text) {
  Padding out;
  if (text.empty()) return out;
  int64_t total = 0;
  auto parts = Split(text, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    auto fields = Split(parts[i], '-');
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty())
      return Errorf("invalid padding lenth/gap parameter: %s", parts[i]);
    PaddingPart p;
    int64_t* slots[3] = {&p.P, &p.A, &p.B};
    for (int f = 0; f < 3; ++f) {
      auto v = Atoi(fields[f]);
      if (!v.ok()) return v.error();
      *slots[f] = *v;
    }
    // A chance of at least 100 means the first length is always drawn, and the minimum of 35
    // leaves room for the 18-byte length record, a 16-byte tag and one byte. AppendPadding relies
    // on this.
    if (i == 0 && (p.P < 100 || p.A < 35 || p.B < 35))
      return Error::New("first padding length must not be smaller than 35");
    if (i % 2 == 0) {
      total += std::max(p.A, p.B);
      out.Lens.push_back(p);
    } else {
      out.Gaps.push_back(p);
    }
  }
  // The sealed body is the total less 18, and 65553 - 18 = 65535 is the largest value its two
  // length bytes can hold.
  if (total > 65553) return Error::New("total padding length must not be larger than 65553");
  return out;
}

// Draws one connection's padding anew. Each roll is 0 to 99 and a piece takes effect when its
// chance is not below the roll, so 100 always does; otherwise its length or gap is 0. The zero
// entries stay in the lists to keep gap i paired with fragment i.
PaddingDraw CreatPadding(const Padding& padding) {
  static const Padding kDefault{{{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}};
  const Padding& p = padding.Lens.empty() ? kDefault : padding;
  PaddingDraw d;
  for (const auto& l : p.Lens) {
    const int64_t roll = static_cast<int64_t>(RandomBelow(100));
    const size_t n =
        l.P >= roll ? static_cast<size_t>(std::max<int64_t>(0, RandBetween(l.A, l.B))) : 0;
    d.lens.push_back(n);
    d.length += n;
  }
  for (const auto& g : p.Gaps) {
    const int64_t roll = static_cast<int64_t>(RandomBelow(100));
    d.gaps_ms.push_back(g.P >= roll ? RandBetween(g.A, g.B) : 0);
  }
  return d;
}

// --- client ---

Error ClientInstance::Init(const std::vector<Bytes>& nfs_pkeys, int xor_mode, int64_t seconds,
                           std::string_view padding) {
  // A non-empty Hops marks the instance as initialized. Results are gathered in locals and stored
  // only after every check has passed, so a failed Init leaves the instance as it was.
  if (!Hops.empty()) return Error::New("already initialized");
  if (nfs_pkeys.empty()) return Error::New("empty nfsPKeysBytes");
  std::vector<ClientHop> hops;
  std::vector<KeyKind> kinds;
  for (const auto& k : nfs_pkeys) {
    auto kind = ClientKind(k.size());
    if (!kind) return Error::New("invalid public key size");
    if (*kind == KeyKind::MLKEM768) {
      // The modulus check of an encapsulation key, made once here rather than per connection.
      std::array<uint8_t, 32> m{};
      if (!mlkem::Encapsulate(k, m)) return Error::New("mlkem: invalid encapsulation key");
    }
    hops.push_back({*kind, k, Hash32(k)});
    kinds.push_back(*kind);
  }
  auto pad = ParsePadding(padding);
  if (!pad.ok()) return pad.error();
  Hops = std::move(hops);
  RelaysLength = RelaysLengthOf(kinds);
  XorMode = xor_mode;
  Seconds = seconds;
  Pad = std::move(*pad);
  return Error();
}

// Builds the relay chain, then takes one of two ways. With a live ticket it returns at once,
// leaving the hello in PreWrite to go out with the first data. Otherwise it sends the hello
// itself, waits for the server's key exchange and ticket, and returns with both directions keyed.
Result<std::shared_ptr<CommonConn>> ClientInstance::Handshake(const net::ConnPtr& conn) {
  if (Hops.empty()) return Error::New("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, PreferAES);
  const PaddingDraw pad = CreatPadding(Pad);

  // IV and relays, in one buffer sized for the 1-RTT hello.
  Bytes hello;
  // The reservation is more than a speed-up: iv is a view into hello and is still used at the very
  // end, after hello has grown by the key exchange and padding. A reallocation would leave it
  // dangling.
  hello.reserve(16 + RelaysLength + 18 + kMlkemKexSize + kTagSize + 18 + pad.length);
  hello.resize(16 + RelaysLength);
  Random(std::span(hello.data(), 16));
  const auto iv = IVOf(hello);
  Bytes nfs_key;
  std::unique_ptr<CTR> last;
  size_t off = 16;
  for (size_t i = 0; i < Hops.size(); ++i) {
    const ClientHop& hop = Hops[i];
    uint8_t* item = hello.data() + off;
    const size_t len = ItemSize(hop.kind);
    Bytes secret;
    if (hop.kind == KeyKind::X25519) {
      auto eph = NewX25519();
      auto s = X25519Agree(eph.priv, hop.public_bytes);
      OPENSSL_cleanse(eph.priv.data(), eph.priv.size());
      if (!s.ok()) return s.error();
      secret = std::move(*s);
      std::memcpy(item, eph.pub.data(), len);
    } else {
      std::array<uint8_t, 32> m{};
      Random(m);
      auto enc = mlkem::Encapsulate(hop.public_bytes, m);
      OPENSSL_cleanse(m.data(), m.size());
      if (!enc) return Error::New("mlkem: invalid encapsulation key");
      std::memcpy(item, enc->first.data(), len);
      secret = std::move(enc->second);
    }
    // The mask is keyed by the hop's public key, so the server, knowing its own keys, can remove
    // it before it has any shared secret.
    if (XorMode > 0) NewCTR(hop.public_bytes, iv)->XorKeyStream(item, len);
    // Uses the previous hop's secret, so this item can be read only after that hop is solved. The
    // stream has already covered the 32 hash bytes, so these take keystream bytes 32 to 63; the
    // server must use it in the same order.
    if (i > 0) last->XorKeyStream(item, 32);
    off += len;
    if (i + 1 < Hops.size()) {
      // The next hop's key hash, masked with this hop's secret, lets the server check both that it
      // derived the same secret and that its hops are in the same order.
      last = NewCTR(secret, iv);
      std::memcpy(hello.data() + off, Hops[i + 1].hash.data(), 32);
      last->XorKeyStream(hello.data() + off, 32);
      off += 32;
    }
    // Overwritten on each pass, so only the last hop's secret goes into the session keys; the
    // earlier ones just mask the next hop.
    nfs_key = std::move(secret);
  }
  auto chain = NewAEAD(iv, nfs_key, c->UseAES);

  if (Seconds) {
    // Expire, PfsKey and Ticket are replaced together under the exclusive lock, so holding the
    // shared lock until the ticket is sealed keeps them from different handshakes from mixing.
    std::shared_lock rl(RWLock);
    if (Now() < Expire) {
      c->Client = shared_from_this();
      c->UnitedKey = Concat(PfsKey, nfs_key);
      const size_t at = hello.size();
      hello.resize(at + 18 + 32);
      // 0x0020 is 32: the 16-byte ticket and its tag. The server tells 0-RTT from 1-RTT by this
      // value.
      const uint8_t len[2] = {0x00, 0x20};
      chain->Seal(hello.data() + at, nullptr, len, {});
      chain->Seal(hello.data() + at + 18, nullptr, Ticket, {});
      rl.unlock();
      // Only the sending key can be made now. The receiving one depends on the 16 random bytes
      // with which the server starts its answer, so PeerAead stays unset here and the XorConn gets
      // no peer stream.
      c->Aead = NewAEAD(ByteView(hello.data() + at + 18, 32), c->UnitedKey, c->UseAES);
      if (XorMode == 2)
        c->conn_ =
            std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), nullptr, hello.size(), 16);
      c->PreWrite = std::move(hello);
      return c;
    }
  }

  // 1-RTT: a fresh ML-KEM-768 key and X25519 key.
  std::array<uint8_t, 64> seed{};
  Random(seed);
  auto kem = mlkem::KeyGen(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  auto eph = NewX25519();
  Bytes kex = Concat(kem.public_key, eph.pub);
  {
    const size_t at = hello.size();
    hello.resize(at + 18 + kMlkemKexSize + kTagSize);
    // 0x04D0 is 1232: the 1216 bytes of key exchange and a 16-byte tag.
    const uint8_t len[2] = {0x04, 0xD0};
    chain->Seal(hello.data() + at, nullptr, len, {});
    chain->Seal(hello.data() + at + 18, nullptr, kex, {});
  }
  // Taken before the padding is added, so that the first fragment always carries the whole key
  // exchange.
  const size_t head = hello.size();
  AppendPadding(hello, *chain, pad.length);
  if (Error e = SendFragments(*conn, hello, head, pad)) return e;

  auto server_kex = ReadOpen(*conn, *chain, kServerKexSize + kTagSize, kMaxNonce);
  if (!server_kex.ok()) return server_kex.error();
  Bytes mlkem_secret =
      mlkem::Decapsulate(kem.secret_key, ByteView(server_kex->data(), mlkem::kCiphertextSize));
  OPENSSL_cleanse(kem.secret_key.data(), kem.secret_key.size());
  if (mlkem_secret.empty()) return Error::New("mlkem: invalid ciphertext");
  auto x_secret =
      X25519Agree(eph.priv, ByteView(server_kex->data() + mlkem::kCiphertextSize, kX25519Size));
  OPENSSL_cleanse(eph.priv.data(), eph.priv.size());
  if (!x_secret.ok()) return x_secret.error();
  Bytes pfs = Concat(mlkem_secret, *x_secret);
  // Both ends must join these in the same order: ML-KEM secret, X25519 secret, relay secret. The
  // first two are new for each full handshake and are what a ticket later stands for.
  c->UnitedKey = Concat(pfs, nfs_key);
  // Each direction is keyed with its sender's key-exchange bytes, so the two differ although they
  // share UnitedKey. The server makes the same pair swapped.
  c->Aead = NewAEAD(kex, c->UnitedKey, c->UseAES);
  c->PeerAead = NewAEAD(*server_kex, c->UnitedKey, c->UseAES);

  auto ticket = ReadOpen(*conn, *c->PeerAead, 16 + kTagSize);
  if (!ticket.ok()) return ticket.error();
  // The first two ticket bytes are the lifetime in seconds, high byte first: 0x02 0x58 is 600.
  // Zero means the ticket can't be resumed and is not stored.
  const int64_t lifetime = int64_t{(*ticket)[0]} << 8 | (*ticket)[1];
  if (Seconds && lifetime > 0) {
    std::unique_lock wl(RWLock);
    Expire = Now() + seconds(lifetime);
    PfsKey = pfs;
    Ticket = *ticket;
  }
  auto plen = ReadOpen(*conn, *c->PeerAead, 2 + kTagSize);
  if (!plen.ok()) return plen.error();
  const size_t padding_len = size_t{(*plen)[0]} << 8 | (*plen)[1];
  // Only the length of the server's padding is read here. The padding itself is still on the wire,
  // and the connection is told how much of it comes before the first record.
  c->PeerPadding = padding_len;
  if (XorMode == 2)
    c->conn_ = std::make_shared<XorConn>(
        conn, NewCTR(c->UnitedKey, iv),
        NewCTR(c->UnitedKey, std::span<const uint8_t, 16>(ticket->data(), 16)), 0, padding_len);
  OPENSSL_cleanse(pfs.data(), pfs.size());
  return c;
}

// --- server ---

bool ServerSession::Insert(const std::array<uint8_t, 32>& nfs_key) {
  // Returns false when this relay secret was already used with the session. Handshakes on several
  // threads can share one session, so the set has its own lock.
  std::lock_guard lk(mu);
  return NfsKeys.insert(nfs_key).second;
}

ServerInstance::~ServerInstance() { cleanup_.Stop(); }

Error ServerInstance::Init(const std::vector<Bytes>& nfs_skeys, int xor_mode, int64_t seconds_from,
                           int64_t seconds_to, std::string_view padding) {
  if (!Hops.empty()) return Error::New("already initialized");
  if (nfs_skeys.empty()) return Error::New("empty nfsSKeysBytes");
  std::vector<ServerHop> hops;
  std::vector<KeyKind> kinds;
  for (const auto& k : nfs_skeys) {
    auto kind = ServerKind(k.size());
    if (!kind) return Error::New("invalid private key size");
    ServerHop hop{*kind, {}, {}, {}};
    if (*kind == KeyKind::X25519) {
      auto pub = X25519PublicOf(k);
      if (!pub.ok()) return pub.error();
      hop.secret = k;
      hop.public_bytes = std::move(*pub);
    } else {
      auto pair = mlkem::KeyGen(std::span<const uint8_t, 64>(k.data(), 64));
      // The seed is expanded once here. The public key is kept too, since Handshake needs it for
      // the XOR mask and its hash for the check between hops.
      hop.secret = std::move(pair.secret_key);
      hop.public_bytes = std::move(pair.public_key);
    }
    hop.hash = Hash32(hop.public_bytes);
    hops.push_back(std::move(hop));
    kinds.push_back(*kind);
  }
  auto pad = ParsePadding(padding);
  if (!pad.ok()) return pad.error();
  Hops = std::move(hops);
  RelaysLength = RelaysLengthOf(kinds);
  XorMode = xor_mode;
  SecondsFrom = seconds_from;
  SecondsTo = seconds_to;
  Pad = std::move(*pad);
  // Cleaning is needed only if tickets can be issued. Schedule uses weak_from_this, so the
  // instance must already be owned by a shared_ptr.
  if (SecondsFrom > 0 || SecondsTo > 0) Schedule();
  return Error();
}

// Armed once by Init; each pass re-arms the same timer, so that Close never races with the
// handle being replaced.
void ServerInstance::Schedule() {
  // A weak reference keeps the timer from holding the server alive; once the last owner is gone,
  // the pass finds nothing and is not repeated.
  std::weak_ptr<ServerInstance> weak = weak_from_this();
  cleanup_ = AfterFunc(seconds(60), [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      // The shared lock must be released before CleanUp, which takes the same lock exclusively.
      std::shared_lock rl(self->RWLock);
      if (self->Closed) return;
    }
    self->CleanUp(UnixSeconds() / 60);
    self->cleanup_.Reset(seconds(60));
  });
}

// Lasts maps a minute to the last ticket due by then, and Tickets is in order of issue, so
// everything up to that ticket can go. Without an entry for this minute nothing is removed.
void ServerInstance::CleanUp(int64_t minute) {
  std::unique_lock wl(RWLock);
  if (Closed) return;
  auto it = Lasts.find(minute);
  std::optional<std::array<uint8_t, 16>> last;
  if (it != Lasts.end()) last = it->second;
  Lasts.erase(minute);
  // The previous minute's entry goes as well, in case a pass skipped it. Its tickets remain at the
  // front of the queue and leave when a later entry is reached.
  Lasts.erase(minute - 1);
  if (!last) return;
  while (!Tickets.empty()) {
    auto t = Tickets.front();
    Tickets.pop_front();
    Sessions.erase(t);
    if (t == *last) break;
  }
}

void ServerInstance::Close() {
  {
    std::unique_lock wl(RWLock);
    // Set before the timer is stopped: a pass that reads the flag after this returns without
    // cleaning or re-arming.
    Closed = true;
  }
  cleanup_.Stop();
}

Result<std::shared_ptr<CommonConn>> ServerInstance::Handshake(const net::ConnPtr& conn) {
  if (Hops.empty()) return Error::New("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, true);

  // The chain has a fixed length known from the configured hops, so it is read whole. The buffer
  // is never resized afterwards, which keeps iv valid.
  Bytes relays(16 + RelaysLength);
  if (auto r = net::ReadFull(*conn, relays); r.err) return r.err;
  const auto iv = IVOf(relays);
  Bytes nfs_key;
  std::unique_ptr<CTR> last;
  size_t off = 16;
  for (size_t i = 0; i < Hops.size(); ++i) {
    const ServerHop& hop = Hops[i];
    uint8_t* item = relays.data() + off;
    const size_t len = ItemSize(hop.kind);
    // Takes the masks off again, with the previous hop's stream continuing from the hash it has
    // just decoded.
    if (i > 0) last->XorKeyStream(item, 32);
    if (XorMode > 0) NewCTR(hop.public_bytes, iv)->XorKeyStream(item, len);
    Bytes secret;
    if (hop.kind == KeyKind::X25519) {
      // X25519 ignores this bit, so without the check one key would have two accepted encodings
      // that lead to the same secret.
      if (item[31] & 0x80)
        return Error::New(
            "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      auto s = X25519Agree(hop.secret, ByteView(item, len));
      if (!s.ok()) return s.error();
      secret = std::move(*s);
    } else {
      secret = mlkem::Decapsulate(hop.secret, ByteView(item, len));
      if (secret.empty()) return Error::New("mlkem: invalid ciphertext");
    }
    off += len;
    if (i + 1 < Hops.size()) {
      last = NewCTR(secret, iv);
      uint8_t* h = relays.data() + off;
      last->XorKeyStream(h, 32);
      // A mismatch means that the client used other keys or another hop order, and the handshake
      // ends before later hops are worked on.
      if (!std::equal(h, h + 32, Hops[i + 1].hash.begin()))
        return Errorf("unexpected hash32: %s", BracketList(ByteView(h, 32)));
      off += 32;
    }
    nfs_key = std::move(secret);
  }
  std::array<uint8_t, 32> nfs{};
  std::copy_n(nfs_key.begin(), 32, nfs.begin());

  auto chain = NewAEAD(iv, nfs_key, true);
  Bytes len_rec(18);
  if (auto r = net::ReadFull(*conn, len_rec); r.err) return r.err;
  uint8_t len_plain[2];
  if (!chain->Open(len_plain, nullptr, len_rec, {})) {
    // The client chose ChaCha20-Poly1305: follow it for the whole connection.
    c->UseAES = false;
    chain = NewAEAD(iv, nfs_key, false);
    if (!chain->Open(len_plain, nullptr, len_rec, {})) return kAuthFailed;
  }
  const size_t n = size_t{len_plain[0]} << 8 | len_plain[1];

  if (n == 32) {  // 0-RTT
    if (SecondsFrom == 0 && SecondsTo == 0) return Error::New("0-RTT is not allowed");
    Bytes sealed(32);
    if (auto r = net::ReadFull(*conn, sealed); r.err) return r.err;
    std::array<uint8_t, 16> ticket{};
    if (!chain->Open(ticket.data(), nullptr, sealed, {})) return kAuthFailed;
    std::shared_ptr<ServerSession> session;
    {
      std::shared_lock rl(RWLock);
      // Copying the shared_ptr keeps the session alive even if CleanUp erases it right after the
      // lock is released.
      if (auto it = Sessions.find(ticket); it != Sessions.end()) session = it->second;
    }
    if (!session) {
      // Noise the client cannot take for a record, so that it starts over with 1-RTT.
      Bytes noise(static_cast<size_t>(RandBetween(1279, 2279)));
      do {
        Random(noise);
      } while (!DecodeHeader(std::span<const uint8_t, 5>(noise.data(), 5)).err);
      conn->Write(noise);
      return Error::New("expired ticket");
    }
    // The client makes new relay secrets for each hello, so a repeated one within a session means
    // the same hello came twice.
    if (!session->Insert(nfs)) return Error::New("replay detected");
    c->UnitedKey = Concat(session->PfsKey, nfs_key);
    Bytes server_random(16);
    Random(server_random);
    // The new random bytes key the server's direction afresh for each resumption. They go out
    // through PreWrite, so they are moved there only after the last use here.
    c->Aead = NewAEAD(server_random, c->UnitedKey, c->UseAES);
    c->PeerAead = NewAEAD(sealed, c->UnitedKey, c->UseAES);
    if (XorMode == 2)
      c->conn_ = std::make_shared<XorConn>(
          conn, NewCTR(c->UnitedKey, std::span<const uint8_t, 16>(server_random.data(), 16)),
          NewCTR(c->UnitedKey, iv), 16, 0);
    c->PreWrite = std::move(server_random);
    g_resumed.fetch_add(1);
    return c;
  }

  // 1232 bytes is the least that holds the key exchange and its tag. A longer record is accepted,
  // but only its first 1216 bytes enter the keys below, matching what the client uses.
  if (n < kMlkemKexSize + kTagSize) return Error::New("too short length");
  auto kex = ReadOpen(*conn, *chain, n);
  if (!kex.ok()) return kex.error();
  ByteView client_ek(kex->data(), mlkem::kPublicKeySize);
  ByteView client_x(kex->data() + mlkem::kPublicKeySize, kX25519Size);
  std::array<uint8_t, 32> m{};
  Random(m);
  auto enc = mlkem::Encapsulate(client_ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  if (!enc) return Error::New("mlkem: invalid encapsulation key");
  auto eph = NewX25519();
  auto x_secret = X25519Agree(eph.priv, client_x);
  OPENSSL_cleanse(eph.priv.data(), eph.priv.size());
  if (!x_secret.ok()) return x_secret.error();
  Bytes pfs = Concat(enc->second, *x_secret);
  c->UnitedKey = Concat(pfs, nfs_key);
  Bytes server_kex = Concat(enc->first, eph.pub);
  c->Aead = NewAEAD(server_kex, c->UnitedKey, c->UseAES);
  c->PeerAead = NewAEAD(ByteView(kex->data(), kMlkemKexSize), c->UnitedKey, c->UseAES);

  std::array<uint8_t, 16> ticket{};
  Random(ticket);
  // A range such as 300-600 draws 300 to 599 seconds. A single value is scaled by 50 to 99
  // percent, so 600 gives 300 to 594. With both at 0 the ticket is still sent, marked 0, but no
  // session is kept.
  const int64_t lifetime =
      SecondsTo ? RandBetween(SecondsFrom, SecondsTo) : SecondsFrom * RandBetween(50, 100) / 100;
  ticket[0] = static_cast<uint8_t>(lifetime >> 8);
  ticket[1] = static_cast<uint8_t>(lifetime);
  if (lifetime > 0) {
    std::unique_lock wl(RWLock);
    // Later tickets of the same minute overwrite the entry, so it always names the last. With a
    // limit of 600 seconds, a ticket issued at second 1000 falls under 1600 / 60 + 2 = 28, which
    // begins at second 1680, after its longest lifetime has passed.
    Lasts[(UnixSeconds() + std::max(SecondsFrom, SecondsTo)) / 60 + 2] = ticket;
    Tickets.push_back(ticket);
    auto s = std::make_shared<ServerSession>();
    s->PfsKey = pfs;
    Sessions[ticket] = std::move(s);
  }

  const PaddingDraw pad = CreatPadding(Pad);
  Bytes hello(kServerKexSize + kTagSize + 16 + kTagSize);
  // The key exchange goes under the relay key, because the client can't derive the new keys before
  // reading it. The ticket and padding follow under the new key.
  chain->Seal(hello.data(), kMaxNonce, server_kex, {});
  c->Aead->Seal(hello.data() + kServerKexSize + kTagSize, nullptr, ticket, {});
  const size_t head = hello.size();
  AppendPadding(hello, *c->Aead, pad.length);
  if (Error e = SendFragments(*conn, hello, head, pad)) return e;

  // The client's padding is read only after the reply has been sent, so its delayed fragments
  // don't hold the reply back. It must be consumed here, since the records that follow use another
  // key.
  auto plen = ReadOpen(*conn, *chain, 2 + kTagSize);
  if (!plen.ok()) return plen.error();
  const size_t l = size_t{(*plen)[0]} << 8 | (*plen)[1];
  auto padding = ReadOpen(*conn, *chain, l);
  if (!padding.ok()) return padding.error();
  if (XorMode == 2)
    c->conn_ = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, ticket),
                                         NewCTR(c->UnitedKey, iv), 0, 0);
  OPENSSL_cleanse(pfs.data(), pfs.size());
  g_full.fetch_add(1);
  return c;
}

uint64_t FullHandshakeCount() { return g_full.load(); }
uint64_t ResumedHandshakeCount() { return g_resumed.load(); }

// --- options ---

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view option) {
  // Success with a null pointer means that no encryption is configured, so callers must test the
  // pointer as well as the result.
  if (option.empty() || option == "none") return std::shared_ptr<ClientInstance>();
  auto bad = [&] { return Errorf("invaild vless encryption value: %s", option); };
  auto parts = SplitOption(option, false);
  if (!parts) return bad();
  // On the client this is only a switch for using tickets; the actual lifetime comes with each
  // ticket.
  int64_t seconds = 0;
  if (parts->third == "0rtt")
    seconds = 1;
  else if (parts->third != "1rtt")
    return bad();
  auto c = std::make_shared<ClientInstance>();
  if (Error e = c->Init(parts->keys, parts->mode, seconds, parts->padding))
    return Errorf("failed to use encryption: %w", e);
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view option) {
  if (option.empty() || option == "none") return std::shared_ptr<ServerInstance>();
  // The option holds private keys: the error shows it with them hidden.
  auto bad = [&] { return Errorf("invaild vless decryption value: %s", HideKeys(option)); };
  auto parts = SplitOption(option, true);
  if (!parts) return bad();
  int64_t from = 0, to = 0;
  // The server's third part is a lifetime, not a word as on the client: "0s" refuses 0-RTT, while
  // "600s" and "300-600s" allow it.
  if (!ParseLifetime(parts->third, from, to)) return bad();
  auto s = std::make_shared<ServerInstance>();
  if (Error e = s->Init(parts->keys, parts->mode, from, to, parts->padding))
    return Errorf("failed to use decryption: %w", e);
  return s;
}

}  // namespace torvane::transport::vless::encryption

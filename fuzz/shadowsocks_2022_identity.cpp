// The identity header readers of a Shadowsocks 2022 server with users and a relay destination,
// for streams and datagrams. Raw input is tried, and input sealed behind an identity header that
// names a known user, an unknown key, the destination or a damaged hash (chosen by the input),
// so the readers get past the tags; what goes on to the destination must be the input less the
// identity header.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/socks5/socks5.h"
#include "fuzz_conn.h"

namespace ss = torvane::transport::shadowsocks;
namespace net = torvane::net;

namespace {

// Raw key bytes for the harness's own sealing. The key texts passed to NewServer have to change
// together with these tables, or the sealed input no longer gets past the tags.
const uint8_t kServer[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kUsers[4][16] = {
    {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47},
    {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63},  // not a user
    {64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79},  // the destination
};

// Encrypts a single 16-byte block with no IV. A full block comes out of EncryptUpdate at once, so
// there is no final call.
void Ecb(const uint8_t* key, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int len = 0;
  EVP_EncryptUpdate(c, out, &len, in, 16);
  EVP_CIPHER_CTX_free(c);
}

// The key material is the 16-byte key followed by the salt: 16 salt bytes for a stream, the 8
// leading header bytes for a datagram. The context string keeps identity and session keys apart.
void Derive(const char* context, const uint8_t* key, std::span<const uint8_t> salt,
            uint8_t out[16]) {
  std::vector<uint8_t> m(key, key + 16);
  m.insert(m.end(), salt.begin(), salt.end());
  torvane::crypto::Blake3DeriveKey(context, m, std::span(out, 16));
}

uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Big-endian: 0x0102 puts 1 in p[6] and 2 in p[7].
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Hands out queued datagrams, then fails.
class Datagrams final : public net::PacketConn {
 public:
  std::vector<std::vector<uint8_t>> queue;
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    if (queue.empty()) return {0, torvane::errors::EOF_};
    std::vector<uint8_t> d = std::move(queue.front());
    queue.erase(queue.begin());
    // A datagram longer than the caller's buffer is cut and its tail is lost, since the entry has
    // already left the queue.
    const size_t n = std::min(p.size(), d.size());
    std::memcpy(p.data(), d.data(), n);
    from = net::Addr::UDP({net::IP::V4(127, 0, 0, 1), 5353});
    return {n, torvane::Error()};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return {p.size(), torvane::Error()};
  }
  torvane::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  torvane::Error SetDeadline(torvane::TimePoint) override { return {}; }
  torvane::Error SetReadDeadline(torvane::TimePoint) override { return {}; }
  torvane::Error SetWriteDeadline(torvane::TimePoint) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes steer the harness and the rest becomes the body; the same eight also
  // open the datagram header.
  if (size < 8) return 0;
  static const auto cipher = *ss::ss2022::NewServer(
      "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==",
      {{"alice", "EBESExQVFhcYGRobHB0eHw=="}, {"bob", "ICEiIyQlJicoKSorLC0uLw=="}},
      {{"onward", "QEFCQ0RFRkdISUpLTE1OTw=="}});
  const uint8_t* user = kUsers[data[2] % 4];
  uint8_t hash[32];
  torvane::crypto::Blake3Hash(std::span(user, 16), hash);
  // An odd data[3] gives an odd index below 16, so the flip lands in the half of the hash that Ecb
  // encrypts: 5 changes hash[5].
  if (data[3] & 1) hash[data[3] % 16] ^= 0x80;  // a damaged hash
  std::span<const uint8_t> rest(data + 8, size - 8);
  {
    auto raw = std::make_shared<torvane::fuzzing::InputConn>(data, size, data[0]);
    (void)torvane::transport::socks5::ReadAddr0(*cipher->ServerStreamConn(raw, nullptr));
  }

  // A stream: salt, identity header, fixed header, variable header of the input's bytes.
  std::vector<uint8_t> salt(16, data[1]);
  uint8_t sub[16], eih[16], key[16];
  Derive("shadowsocks 2022 identity subkey", kServer, salt, sub);
  Ecb(sub, hash, eih);
  // The session key comes from the chosen user's key, not the server's, so the body opens only for
  // a reader that resolved the identity header to that same key.
  Derive("shadowsocks 2022 session subkey", user, salt, key);
  auto aead = ss::NewAead(ss::AeadKind::AesGcm, key);
  uint8_t nonce[12] = {};
  std::vector<uint8_t> wire(salt);
  wire.insert(wire.end(), eih, eih + 16);
  uint8_t fixed[11 + 16] = {0};
  // The signed cast shifts the timestamp by -128 to 127 seconds, giving times on both sides of
  // now.
  PutU64(fixed + 1, Now() + static_cast<int8_t>(data[4]));
  // An odd data[5] announces the real length; an even one a made-up length, so 2 announces 194
  // whatever follows.
  const size_t announced = (data[5] & 1) ? rest.size() : (data[5] * 97u) & 0xFFFF;
  fixed[9] = static_cast<uint8_t>(announced >> 8);
  fixed[10] = static_cast<uint8_t>(announced);
  aead->Seal(nonce, fixed, 11);
  // Each seal needs its own nonce: zero for the fixed header, one for the variable header.
  ss::shadowaead::Increment(nonce);
  wire.insert(wire.end(), fixed, fixed + sizeof fixed);
  std::vector<uint8_t> body(rest.begin(), rest.end());
  body.resize(rest.size() + 16);
  aead->Seal(nonce, body.data(), rest.size());
  wire.insert(wire.end(), body.begin(), body.end());
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(wire.data(), wire.size(), data[0]);
  net::ConnPtr server;
  if (data[3] & 2) {
    auto routed = dynamic_cast<const ss::ss2022::StreamRouter&>(*cipher).Route(conn, nullptr);
    if (!routed.ok()) return 0;
    if (!routed->destination.empty()) {
      std::vector<uint8_t> out;
      uint8_t buf[4096];
      for (;;) {
        auto r = routed->conn->Read(buf);
        // Bytes are kept before the error is looked at, so data returned along with the final
        // error still counts.
        out.insert(out.end(), buf, buf + r.n);
        if (r.err) break;
      }
      // The wire starts with 16 bytes of salt and 16 of identity header. The destination must get
      // the salt and everything from offset 32 on, still sealed.
      std::vector<uint8_t> want(wire.begin(), wire.begin() + 16);
      want.insert(want.end(), wire.begin() + 32, wire.end());
      if (out != want) std::abort();
      return 0;
    }
    server = routed->conn;
  } else {
    server = cipher->ServerStreamConn(conn, nullptr);
  }
  if (torvane::transport::socks5::ReadAddr0(*server).ok()) {
    // A target address that was read means the tags opened, so the stream must be able to name its
    // user.
    if (dynamic_cast<const ss::ss2022::StreamUser&>(*server).User().empty()) std::abort();
    uint8_t buf[512];
    for (int i = 0; i < 200 && !server->Read(buf).err; ++i) {
    }
  }

  // Datagrams: the raw input, then a sealed one (separate header, identity header, body).
  auto queue = std::make_shared<Datagrams>();
  queue->queue.emplace_back(data, data + size);
  uint8_t header[16], plain[16];
  std::memcpy(header, data, 8);
  PutU64(header + 8, data[6]);
  std::vector<uint8_t> packet(32);
  Ecb(kServer, header, packet.data());
  // The hash is mixed with the plain header before encryption, which ties the identity block to
  // this session and packet number.
  for (int i = 0; i < 16; ++i) plain[i] = hash[i] ^ header[i];
  Ecb(kServer, plain, packet.data() + 16);
  uint8_t head[11] = {0};
  PutU64(head + 1, Now() + static_cast<int8_t>(data[7]));
  head[9] = data[5] & 1 ? 0 : data[5];  // padding length, honest or not
  std::vector<uint8_t> pbody(head, head + 11);
  pbody.insert(pbody.end(), rest.begin(), rest.end());
  const size_t n = pbody.size();
  pbody.resize(n + 16);
  Derive("shadowsocks 2022 session subkey", user, std::span(header, 8), key);
  // The nonce is the last 12 bytes of the plain header, so header has to stay unencrypted here;
  // its encrypted form went straight into packet.
  ss::NewAead(ss::AeadKind::AesGcm, key)->Seal(header + 4, pbody.data(), n);
  packet.insert(packet.end(), pbody.begin(), pbody.end());
  queue->queue.push_back(packet);
  // With a 20-byte input the body is 11 + 12 + 16 = 39 bytes and the packet 71, so 55 must reach
  // the destination.
  const size_t sealed = packet.size();
  auto pc = cipher->ServerPacketConn(net::packet::NewEnhancePacketConn(queue));
  auto& router = dynamic_cast<ss::ss2022::PacketRouter&>(*pc);
  // One pass per queued datagram; a rejected raw one must not stop the sealed one from being read.
  for (int i = 0; i < 2; ++i) {
    auto d = router.WaitReadRouted();
    if (d.read.err) continue;
    if (!d.destination.empty()) {
      // The identity header is off; the sealed body is unchanged.
      if (i == 1 && d.read.data.size() != sealed - 16) std::abort();
      continue;
    }
    if (dynamic_cast<const ss::ss2022::PacketUsers&>(*pc).UserOf(d.read.addr).empty()) std::abort();
  }
  return 0;
}

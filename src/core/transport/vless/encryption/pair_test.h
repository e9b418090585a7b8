#pragma once
// Test helpers of the encryption layer: key texts, a loopback TCP pair, and a connected pair of
// record connections made by the two handshakes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <future>
#include <string>

#include "core/common/net/socket.h"
#include "core/component/tls/mlkem.h"
#include "core/transport/vless/encryption/encryption.h"
#include "testing/conn.h"

namespace torvane::transport::vless::encryption::testpair {

inline std::string RawURLBase64(ByteView b) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// One hop's keys as the two option texts carry them.
struct HopKeys {
  std::string client, server;
};

inline HopKeys X25519Keys() {
  Bytes priv(32), pub(32);
  RAND_bytes(priv.data(), 32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return {RawURLBase64(pub), RawURLBase64(priv)};
}

inline HopKeys MlkemKeys() {
  std::array<uint8_t, 64> seed{};
  RAND_bytes(seed.data(), 64);
  auto pair = tls::mlkem::KeyGen(seed);
  return {RawURLBase64(pair.public_key), RawURLBase64(seed)};
}

using torvane::testing::TcpPair;

struct Handshaken {
  Result<std::shared_ptr<CommonConn>> client = Error::New("not run");
  Result<std::shared_ptr<CommonConn>> server = Error::New("not run");
};

// Ends a failed server side as the listener does: what the client still sends is read and
// dropped for a moment, so that the close does not reset what the server wrote.
inline void DrainAndClose(const net::ConnPtr& c) {
  c->SetReadDeadline(After(std::chrono::milliseconds(200)));
  uint8_t buf[4096];
  while (!c->Read(buf).err) {
  }
  c->Close();
}

// Both handshakes over a fresh TCP pair, the server's on its own thread. A resumed client sends
// its hello with its first record: the byte 0x5A, which the server side reads.
inline Handshaken Handshake(ClientInstance& client, ServerInstance& server) {
  auto [a, b] = TcpPair();
  Handshaken out;
  if (!a || !b) return out;
  auto s = std::async(std::launch::async, [&, b = b]() -> Result<std::shared_ptr<CommonConn>> {
    auto r = server.Handshake(b);
    if (!r.ok()) {
      DrainAndClose(b);
      return r;
    }
    if ((*r)->PreWrite) {
      uint8_t marker = 0;
      auto m = (*r)->Read(std::span(&marker, 1));
      if (m.err || marker != 0x5A) return Error::New("no first record after the 0-RTT hello");
    }
    return r;
  });
  out.client = client.Handshake(a);
  if (!out.client.ok()) a->Close();
  if (out.client.ok() && (*out.client)->PreWrite) {
    const uint8_t marker = 0x5A;
    (*out.client)->Write(std::span(&marker, 1));
  }
  out.server = s.get();
  return out;
}

// A connected pair of record connections: mode "native", "xorpub" or "random", 1-RTT.
inline std::pair<net::ConnPtr, net::ConnPtr> RecordPair(const std::string& mode) {
  auto x = X25519Keys();
  auto m = MlkemKeys();
  auto c = NewClient("mlkem768x25519plus." + mode + ".1rtt." + x.client + "." + m.client);
  auto s = NewServer("mlkem768x25519plus." + mode + ".0s." + x.server + "." + m.server);
  if (!c.ok() || !s.ok()) return {};
  auto h = Handshake(**c, **s);
  if (!h.client.ok() || !h.server.ok()) return {};
  return {*h.client, *h.server};
}

}  // namespace torvane::transport::vless::encryption::testpair

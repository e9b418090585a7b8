/*
 * Seals QUIC client packets so that the sniffer can be run on bytes of known content. CryptoFrame
 * wraps handshake bytes in a frame, SealInitial pads and encrypts such a payload, and ClientKeys
 * derives the keys from the version and connection ID alone. Nothing is kept between calls, so the
 * same arguments give the same packet.
 */
#pragma once
// Builds protected QUIC client Initial packets (version 1 and draft 29) for the sniffer's tests
// and fuzz target: the keys of RFC 9001 section 5.2, AES-128-GCM, the AES-128 header mask.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/tls/crypto.h"

namespace torvane::sniffer::initials {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kV1 = 1, kDraft29 = 0xff00001d;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

struct Keys {
  Bytes hp, key, iv;
};
// A version other than kV1 takes the draft 29 salt. The "client in" secret comes first because hp,
// key and iv are expanded from it.
inline Keys ClientKeys(uint32_t version, const Bytes& dcid) {
  const Bytes salt = version == kV1 ? Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
                                    : Hex("afbfec289993d24c9e9786f19c6111e04390a899");
  const EVP_MD* md = EVP_sha256();
  Bytes initial = tls::HkdfExtract(md, salt, dcid);
  Bytes client = tls::HkdfExpandLabel(md, initial, "client in", {}, 32);
  return {tls::HkdfExpandLabel(md, client, "quic hp", {}, 16),
          tls::HkdfExpandLabel(md, client, "quic key", {}, 16),
          tls::HkdfExpandLabel(md, client, "quic iv", {}, 12)};
}

// A two-byte QUIC varint: the 0x40 prefix leaves 14 bits, so v must not exceed 16383. 1182
// (0x049e) becomes 44 9e.
inline void Varint2(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
  b.push_back(static_cast<uint8_t>(v));
}

// A client Initial protected as a client would: long header, 4-byte packet number, the
// payload padded so that the datagram has `size` bytes.
inline Bytes SealInitial(uint32_t version, const Bytes& dcid, uint32_t pn, Bytes payload,
                         size_t size = 1200, uint8_t type = 0) {
  const Keys k = ClientKeys(version, dcid);
  // The low bits 11 announce a 4-byte packet number. The type lands in bits 4 and 5, so type 2
  // gives 0xe3.
  Bytes h = {static_cast<uint8_t>(0xc3 | (type << 4)),
             static_cast<uint8_t>(version >> 24),
             static_cast<uint8_t>(version >> 16),
             static_cast<uint8_t>(version >> 8),
             static_cast<uint8_t>(version),
             static_cast<uint8_t>(dcid.size())};
  h.insert(h.end(), dcid.begin(), dcid.end());
  h.push_back(0);                 // no source connection ID
  if (type == 0) h.push_back(0);  // no token
  const size_t lengthAt = h.size();
  // With an 8-byte dcid lengthAt is 16 and overhead 38, so a short payload grows to 1162 bytes for
  // a size of 1200. The added zeros read as PADDING frames; a payload already too big is left as
  // it is.
  const size_t overhead = lengthAt + 2 + 4 + 16;
  if (payload.size() + overhead < size) payload.resize(size - overhead, 0);
  Varint2(h, 4 + payload.size() + 16);
  const size_t pnOffset = h.size();
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<uint8_t>(pn >> (8 * i)));

  Bytes nonce = k.iv;
  // The packet number goes into the last four nonce bytes, read from h while it is still in clear.
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= h[pnOffset + i];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(payload.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  // A null output marks the header as associated data, authenticated in its form before header
  // protection.
  EVP_EncryptUpdate(c, nullptr, &n, h.data(), static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + payload.size());
  EVP_CIPHER_CTX_free(c);

  Bytes packet = h;
  packet.insert(packet.end(), out.begin(), out.end());
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  // The sample is the first 16 ciphertext bytes, so the mask can only be made after the
  // encryption.
  EVP_EncryptUpdate(c, mask, &n, packet.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

inline Bytes CryptoFrame(size_t offset, std::span<const uint8_t> data) {
  Bytes f = {0x06};
  Varint2(f, offset);
  Varint2(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace torvane::sniffer::initials

/*
 * Builds and reads the messages of TLS Encrypted Client Hello for both sides, keeping no state
 * between calls. A client picks a config, writes the inner hello with extensions shared with the
 * outer one replaced by references, strips and pads it, and places an outer extension with a
 * zeroed payload. A server parses that extension, tries its keys on the payload and rebuilds the
 * full inner hello from the plaintext and the outer hello. The compressing and decoding halves
 * must agree on the order of references, and both sides on the bytes that are authenticated.
 */
#include "core/component/ech/ech.h"

#include "core/common/encoding/format.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"

namespace torvane::ech {

using tls::WireReader;
using tls::WireWriter;

namespace {

// An ECHConfig extension with the high bit of its type set must be understood; none is here.
bool HasMandatoryExtension(const ECHConfig& c) {
  for (const auto& e : c.Extensions)
    if (e.Type & 0x8000) return true;
  return false;
}

bool ListsSuite(const ECHConfig& c, uint16_t kdf, uint16_t aead) {
  for (const auto& s : c.SymmetricCipherSuite)
    if (s.KDFID == kdf && s.AEADID == aead) return true;
  return false;
}

Error BadInner() { return Error::New("tls: malformed EncodedClientHelloInner"); }

}  // namespace

// Takes the first usable config in list order and, within it, the first cipher suite that HPKE
// supports, so the publisher's order decides. An error means that no entry fits.
Result<ClientChoice> ChooseConfig(ByteView config_list) {
  auto configs = ParseECHConfigList(config_list);
  if (!configs.ok()) return configs.error();
  for (auto& c : *configs) {
    if (c.KemID != hpke::kKemX25519 || c.PublicKey.size() != 32 || HasMandatoryExtension(c))
      continue;
    for (const auto& s : c.SymmetricCipherSuite)
      if (hpke::Supported(c.KemID, s.KDFID, s.AEADID))
        return ClientChoice{std::move(c), s.KDFID, s.AEADID};
  }
  return Error::New("tls: no supported ECH config in the list");
}

Bytes Info(const ECHConfig& config) {
  // The explicit length of 8 keeps the trailing NUL, which is part of the label; a plain literal
  // conversion would stop after 7 characters.
  static constexpr std::string_view kLabel("tls ech\0", 8);
  Bytes out(kLabel.begin(), kLabel.end());
  out.insert(out.end(), config.raw.begin(), config.raw.end());
  return out;
}

// Returns empty bytes when the body is too short to hold its session id, so an empty result means
// failure.
Bytes EncodeInner(ByteView inner_body, size_t server_name_length, uint8_t max_name_length) {
  // version (2), random (32), then the session id, which the encoding leaves empty: the server
  // takes the outer hello's.
  constexpr size_t kSessionIdAt = 34;
  Bytes out;
  if (inner_body.size() <= kSessionIdAt) return out;
  const size_t sid = inner_body[kSessionIdAt];
  if (inner_body.size() < kSessionIdAt + 1 + sid) return out;
  out.assign(inner_body.begin(), inner_body.begin() + kSessionIdAt);
  out.push_back(0);
  out.insert(out.end(), inner_body.begin() + static_cast<ptrdiff_t>(kSessionIdAt + 1 + sid),
             inner_body.end());
  // Pad to the longest name the config announces, then to a multiple of 32.
  size_t pad =
      server_name_length > 0
          ? (max_name_length > server_name_length ? max_name_length - server_name_length : 0)
          : size_t{max_name_length} + 9;
  const size_t len = out.size() + pad;
  // Rounds the total up to a multiple of 32. With 100 bytes written, a name of 11 and a maximum of
  // 20, pad is 9 and len 109; 31 - 108 % 32 adds 19, giving 128 in all. The output holds at least
  // 35 bytes here, so len - 1 cannot wrap.
  pad += 31 - ((len - 1) % 32);
  out.insert(out.end(), pad, 0);
  return out;
}

// Writes a hello body without the handshake header, the layout EncodeInner expects. At most one
// run of extensions becomes a reference list, because DecodeInner refuses a second one.
Bytes CompressInner(const tls::ClientHelloBuild& inner, const tls::ClientHelloBuild& outer) {
  const auto& in = inner.extensions;
  // For each inner extension, the position of an identical outer one (or npos).
  constexpr size_t npos = static_cast<size_t>(-1);
  std::vector<size_t> at(in.size(), npos);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t t = in[i].type;
    if (t == tls::ext::kEncryptedClientHello || t == tls::ext::kServerName ||
        t == tls::ext::kPreSharedKey || t == kOuterExtensions)
      continue;
    for (size_t j = 0; j < outer.extensions.size(); ++j)
      if (outer.extensions[j].type == t) {
        // Only identical data may be referenced, since the server copies the outer bytes; a type
        // whose first outer match differs stays written out.
        if (outer.extensions[j].data == in[i].data) at[i] = j;
        break;
      }
  }
  // The best run: contiguous in the inner hello, increasing in the outer one.
  size_t best_from = 0, best_to = 0;
  ptrdiff_t best_saved = 0;
  for (size_t a = 0; a < in.size(); ++a) {
    ptrdiff_t plain = 0;
    for (size_t b = a; b < in.size() && at[b] != npos && (b == a || at[b] > at[b - 1]); ++b) {
      plain += static_cast<ptrdiff_t>(4 + in[b].data.size());
      // The list costs 4 bytes of header, 1 of length and 2 per type. Extensions with 2, 4 and 10
      // data bytes take 28 in full and 11 as references, saving 17; a lone one with 1 data byte
      // would lose 2 and is left alone.
      const ptrdiff_t saved = plain - static_cast<ptrdiff_t>(4 + 1 + 2 * (b - a + 1));
      if (saved > best_saved) {
        best_saved = saved;
        best_from = a;
        best_to = b + 1;
      }
    }
  }
  WireWriter w;
  w.U16(tls::kVersionTLS12);
  w.Append(inner.random);
  w.Prefixed(1, inner.session_id);
  size_t cs = w.Open(2);
  for (uint16_t s : inner.cipher_suites) w.U16(s);
  w.Close(cs);
  w.U8(1);
  w.U8(0);
  size_t exts = w.Open(2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == best_from && best_to > best_from) {
      w.U16(kOuterExtensions);
      size_t data = w.Open(2);
      size_t list = w.Open(1);
      for (size_t k = best_from; k < best_to; ++k) w.U16(in[k].type);
      w.Close(list);
      w.Close(data);
    }
    if (i >= best_from && i < best_to) continue;
    w.U16(in[i].type);
    w.Prefixed(2, in[i].data);
  }
  w.Close(exts);
  return w.Take();
}

// The zeros hold the place of the ciphertext, because the outer hello is authenticated in this
// form; payload_length must be the exact ciphertext length, or the server's copy will differ.
Bytes OuterExtension(const ClientChoice& choice, ByteView enc, size_t payload_length) {
  WireWriter w;
  w.U8(kTypeOuter);
  w.U16(choice.kdf);
  w.U16(choice.aead);
  w.U8(choice.config.ConfigID);
  w.Prefixed(2, enc);
  w.Prefixed(2, Bytes(payload_length, 0));
  return w.Take();
}

Bytes InnerExtension() { return Bytes{kTypeInner}; }

// Derives the server's proof of acceptance from the inner random, which an observer of the outer
// hello does not see. A hello retry request has its own label, so the two proofs differ.
Bytes Confirmation(const EVP_MD* md, ByteView inner_random, ByteView transcript_hash, bool hrr) {
  const Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  const Bytes secret = tls::HkdfExtract(md, zeros, inner_random);
  return tls::HkdfExpandLabel(md, secret,
                              hrr ? "hrr ech accept confirmation" : "ech accept confirmation",
                              transcript_hash, kConfirmationLength);
}

// The inner form is the type byte alone. The outer form may have an empty enc but not an empty
// payload, and trailing bytes fail both.
Result<ClientExtension> ParseClientExtension(ByteView data) {
  WireReader r(data);
  ClientExtension e;
  if (!r.U8(e.type)) return Error::New("tls: malformed encrypted_client_hello extension");
  if (e.type == kTypeInner) {
    if (!r.Empty()) return Error::New("tls: malformed encrypted_client_hello extension");
    return e;
  }
  if (e.type != kTypeOuter || !r.U16(e.kdf) || !r.U16(e.aead) || !r.U8(e.config_id) ||
      !r.PrefixedBytes(2, e.enc) || !r.PrefixedBytes(2, e.payload) || e.payload.empty() ||
      !r.Empty())
    return Error::New("tls: malformed encrypted_client_hello extension");
  return e;
}

// Turns the decrypted body into a complete handshake message, header included, with the outer
// hello's session id put back. The encoded session id must be empty and the padding all zeros.
Result<Bytes> DecodeInner(ByteView encoded, const tls::ClientHelloMsg& outer) {
  WireReader r(encoded);
  uint16_t version = 0;
  ByteView random, sid, suites, compression, exts;
  if (!r.U16(version) || !r.Take(32, random) || !r.PrefixedBytes(1, sid) || !sid.empty() ||
      !r.PrefixedBytes(2, suites) || !r.PrefixedBytes(1, compression) || !r.PrefixedBytes(2, exts))
    return BadInner();
  ByteView rest;
  r.Take(r.Left(), rest);
  for (uint8_t b : rest)
    if (b != 0) return BadInner();

  WireWriter w;
  w.U8(static_cast<uint8_t>(tls::HandshakeType::ClientHello));
  size_t len = w.Open(3);
  w.U16(version);
  w.Append(random);
  w.Prefixed(1, outer.session_id);
  w.Prefixed(2, suites);
  w.Prefixed(1, compression);
  size_t ext_block = w.Open(2);
  WireReader er(exts);
  bool expanded = false;
  size_t next_outer = 0;  // referenced outer extensions come in the outer hello's order
  while (!er.Empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!er.U16(type) || !er.PrefixedBytes(2, data)) return BadInner();
    if (type != kOuterExtensions) {
      w.U16(type);
      w.Prefixed(2, data);
      continue;
    }
    if (expanded) return Error::New("tls: ech_outer_extensions repeated");
    expanded = true;
    WireReader list(data), types;
    if (!list.Prefixed(1, types) || !list.Empty() || types.Empty()) return BadInner();
    while (!types.Empty()) {
      uint16_t t = 0;
      if (!types.U16(t) || t == tls::ext::kEncryptedClientHello)
        return Error::New("tls: invalid ech_outer_extensions");
      // The cursor only moves forward, so references that are repeated or out of order run off the
      // end and fail. With outer types 10, 13, 51, the list 10, 51 is accepted and 51, 10 is not.
      while (next_outer < outer.extensions.size() && outer.extensions[next_outer].type != t)
        ++next_outer;
      if (next_outer == outer.extensions.size())
        return Error::New("tls: invalid ech_outer_extensions");
      w.U16(t);
      w.Prefixed(2, outer.extensions[next_outer].data);
      ++next_outer;
    }
  }
  w.Close(ext_block);
  w.Close(len);
  return w.Take();
}

Result<std::vector<ServerKey>> ServerKeysFrom(const std::vector<ECHKey>& keys) {
  std::vector<ServerKey> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto c = ParseECHConfig(keys[i].Config);
    if (!c.ok()) return Errorf("ECH key %d: %w", int(i + 1), c.error());
    // Comparing the sizes rejects bytes left over after the first config.
    if (c->skip || c->config.raw.size() != keys[i].Config.size())
      return Errorf("ECH key %d: not one ECHConfig of version 0xfe0d", int(i + 1));
    if (keys[i].PrivateKey.size() != 32 || hpke::PublicKeyOf(keys[i].PrivateKey).empty())
      return Errorf("ECH key %d: not an X25519 private key", int(i + 1));
    out.push_back(ServerKey{std::move(c->config), keys[i].PrivateKey, keys[i].SendAsRetry});
  }
  return out;
}

// With no key marked for retry the result is empty bytes, not a list with a zero length prefix.
Bytes RetryConfigs(const std::vector<ServerKey>& keys) {
  WireWriter w;
  size_t l = w.Open(2);
  bool any = false;
  for (const auto& k : keys)
    if (k.send_as_retry) {
      w.Append(k.config.raw);
      any = true;
    }
  w.Close(l);
  return any ? w.Take() : Bytes();
}

// payload must be a view into outer_body, not a copy, as its position comes from the pointer
// difference.
Bytes ZeroedPayload(ByteView outer_body, ByteView payload) {
  Bytes out(outer_body.begin(), outer_body.end());
  const ptrdiff_t at = payload.data() - outer_body.data();
  if (at >= 0 && static_cast<size_t>(at) + payload.size() <= out.size())
    std::fill(out.begin() + at, out.begin() + at + static_cast<ptrdiff_t>(payload.size()), 0);
  return out;
}

// An empty optional means that no key opened the payload; an error means one did, but the
// plaintext was malformed.
Result<std::optional<Opened>> Open(const std::vector<ServerKey>& keys, const ClientExtension& ext,
                                   ByteView outer_body, const tls::ClientHelloMsg& outer) {
  const Bytes aad = ZeroedPayload(outer_body, ext.payload);
  for (const auto& k : keys) {
    if (k.config.ConfigID != ext.config_id || k.config.KemID != hpke::kKemX25519 ||
        !ListsSuite(k.config, ext.kdf, ext.aead) ||
        !hpke::Supported(k.config.KemID, ext.kdf, ext.aead))
      continue;
    auto ctx = hpke::SetupBaseR(ext.aead, ext.enc, k.private_key, Info(k.config));
    // A config id is a single byte and may be shared by several keys, so a failed setup or
    // decryption moves on to the next key.
    if (!ctx.ok()) continue;
    auto plain = ctx->Open(aad, ext.payload);
    if (!plain) continue;
    auto inner = DecodeInner(*plain, outer);
    if (!inner.ok()) return inner.error();
    return std::optional<Opened>(Opened{std::move(*inner), std::move(*ctx), ext});
  }
  return std::optional<Opened>();
}

}  // namespace torvane::ech

#include "core/component/tls/messages.h"

#include <brotli/decode.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <set>

#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"

namespace torvane::tls {

namespace {

const Error& Malformed(std::string_view what) {
  // One text per message kind; parse errors always end the handshake with decode_error.
  static const auto make = [](std::string_view w) {
    return Error::New("tls: malformed " + std::string(w));
  };
  static const Error sh = make("ServerHello"), cert = make("Certificate"),
                     cc = make("CompressedCertificate"), cv = make("CertificateVerify"),
                     cr = make("CertificateRequest"), nst = make("NewSessionTicket"),
                     ee = make("EncryptedExtensions");
  if (what == "ServerHello") return sh;
  if (what == "Certificate") return cert;
  if (what == "CompressedCertificate") return cc;
  if (what == "CertificateVerify") return cv;
  if (what == "CertificateRequest") return cr;
  if (what == "NewSessionTicket") return nst;
  return ee;
}

// The HelloRetryRequest marker in the random field.
constexpr uint8_t kRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

bool ParseExtensions(ByteView block, std::vector<Extension>& out) {
  WireReader r(block);
  std::set<uint16_t> seen;
  while (!r.Empty()) {
    Extension e;
    if (!r.U16(e.type) || !r.PrefixedBytes(2, e.data)) return false;
    if (!seen.insert(e.type).second) return false;
    out.push_back(e);
  }
  return true;
}

const Extension* FindExtension(const std::vector<Extension>& exts, uint16_t type) {
  for (const auto& e : exts)
    if (e.type == type) return &e;
  return nullptr;
}

bool SplitMessage(ByteView message, uint8_t& type, ByteView& body) {
  WireReader r(message);
  uint32_t len = 0;
  if (!r.U8(type) || !r.U24(len) || r.Left() != len) return false;
  body = r.Rest();
  return true;
}

Bytes MakeMessage(uint8_t type, ByteView body) {
  WireWriter w;
  w.U8(type);
  w.Prefixed(3, body);
  return w.Take();
}

bool ParseU16List(ByteView data, std::vector<uint16_t>& out) {
  WireReader r(data), list;
  if (!r.Prefixed(2, list) || !r.Empty() || list.Left() % 2 != 0) return false;
  uint16_t v;
  while (list.U16(v)) out.push_back(v);
  return true;
}

Result<ServerHello> ParseServerHello(ByteView body) {
  ServerHello sh;
  WireReader r(body);
  ByteView exts;
  if (!r.U16(sh.legacy_version) || !r.Take(32, sh.random) || !r.PrefixedBytes(1, sh.session_id) ||
      sh.session_id.size() > 32 || !r.U16(sh.cipher_suite) || !r.U8(sh.compression))
    return Malformed("ServerHello");
  // A TLS 1.2 server may send no extensions at all.
  if (!r.Empty() &&
      (!r.PrefixedBytes(2, exts) || !r.Empty() || !ParseExtensions(exts, sh.extensions)))
    return Malformed("ServerHello");
  sh.retry = std::equal(sh.random.begin(), sh.random.end(), kRetryRandom);
  for (const auto& e : sh.extensions) {
    WireReader x(e.data);
    switch (e.type) {
      case ext::kSupportedVersions: {
        uint16_t v;
        if (!x.U16(v) || !x.Empty()) return Malformed("ServerHello");
        sh.supported_version = v;
        break;
      }
      case ext::kKeyShare: {
        uint16_t g;
        if (!x.U16(g)) return Malformed("ServerHello");
        if (!sh.retry && (!x.PrefixedBytes(2, sh.key_share) || sh.key_share.empty()))
          return Malformed("ServerHello");
        if (!x.Empty()) return Malformed("ServerHello");
        sh.key_share_group = g;
        break;
      }
      case ext::kPreSharedKey: {
        uint16_t i;
        if (!x.U16(i) || !x.Empty()) return Malformed("ServerHello");
        sh.psk_identity = i;
        break;
      }
      case ext::kCookie:
        if (!x.PrefixedBytes(2, sh.cookie) || sh.cookie.empty() || !x.Empty())
          return Malformed("ServerHello");
        break;
      default: break;
    }
  }
  return sh;
}

Result<CertificateMsg> ParseCertificateMsg(ByteView body) {
  CertificateMsg m;
  WireReader r(body), list;
  if (!r.PrefixedBytes(1, m.context) || !r.Prefixed(3, list) || !r.Empty())
    return Malformed("Certificate");
  while (!list.Empty()) {
    CertificateEntry e;
    ByteView exts;
    if (!list.PrefixedBytes(3, e.der) || e.der.empty() || !list.PrefixedBytes(2, exts) ||
        !ParseExtensions(exts, e.extensions))
      return Malformed("Certificate");
    m.entries.push_back(std::move(e));
  }
  return m;
}

Result<CompressedCertificateMsg> ParseCompressedCertificate(ByteView body) {
  CompressedCertificateMsg m;
  WireReader r(body);
  if (!r.U16(m.algorithm) || !r.U24(m.uncompressed_length) || !r.PrefixedBytes(3, m.data) ||
      m.data.empty() || !r.Empty())
    return Malformed("CompressedCertificate");
  return m;
}

Result<Bytes> DecompressCertificate(const CompressedCertificateMsg& m, size_t limit) {
  static const Error kBad = Error::Sentinel("tls: invalid compressed certificate");
  if (m.uncompressed_length == 0 || m.uncompressed_length > limit) return kBad;
  // The buffer holds exactly the announced length, which the limit bounds.
  Bytes out(m.uncompressed_length);
  size_t got = 0;
  bool ok = false;
  switch (m.algorithm) {
    case 1: {  // zlib
      uLongf n = static_cast<uLongf>(out.size());
      uLong src = static_cast<uLong>(m.data.size());
      ok = uncompress2(out.data(), &n, m.data.data(), &src) == Z_OK && src == m.data.size();
      got = n;
      break;
    }
    case 2: {  // brotli
      size_t n = out.size();
      ok = BrotliDecoderDecompress(m.data.size(), m.data.data(), &n, out.data()) ==
           BROTLI_DECODER_RESULT_SUCCESS;
      got = n;
      break;
    }
    case 3: {  // zstd
      size_t n = ZSTD_decompress(out.data(), out.size(), m.data.data(), m.data.size());
      ok = !ZSTD_isError(n);
      got = ok ? n : 0;
      break;
    }
    default: return Error::New("tls: unsupported certificate compression algorithm");
  }
  if (!ok || got != out.size()) return kBad;
  return out;
}

Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body) {
  CertificateVerifyMsg m;
  WireReader r(body);
  if (!r.U16(m.scheme) || !r.PrefixedBytes(2, m.signature) || !r.Empty())
    return Malformed("CertificateVerify");
  return m;
}

Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body) {
  CertificateRequestMsg m;
  WireReader r(body);
  ByteView exts;
  if (!r.PrefixedBytes(1, m.context) || !r.PrefixedBytes(2, exts) || !r.Empty() ||
      !ParseExtensions(exts, m.extensions))
    return Malformed("CertificateRequest");
  const Extension* s = FindExtension(m.extensions, ext::kSignatureAlgorithms);
  if (!s || !ParseU16List(s->data, m.signature_schemes) || m.signature_schemes.empty())
    return Malformed("CertificateRequest");
  return m;
}

Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body) {
  NewSessionTicketMsg m;
  WireReader r(body);
  ByteView exts;
  if (!r.U32(m.lifetime) || !r.U32(m.age_add) || !r.PrefixedBytes(1, m.nonce) ||
      !r.PrefixedBytes(2, m.ticket) || m.ticket.empty() || !r.PrefixedBytes(2, exts) ||
      !r.Empty() || !ParseExtensions(exts, m.extensions))
    return Malformed("NewSessionTicket");
  return m;
}

Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(ByteView body) {
  EncryptedExtensionsMsg m;
  WireReader r(body);
  ByteView exts;
  if (!r.PrefixedBytes(2, exts) || !r.Empty() || !ParseExtensions(exts, m.extensions))
    return Malformed("EncryptedExtensions");
  if (const Extension* a = FindExtension(m.extensions, ext::kALPN)) {
    WireReader x(a->data), list;
    ByteView proto;
    if (!x.Prefixed(2, list) || !x.Empty() || !list.PrefixedBytes(1, proto) || proto.empty() ||
        !list.Empty())
      return Malformed("EncryptedExtensions");
    m.alpn = std::string(proto.begin(), proto.end());
  }
  if (const Extension* l = FindExtension(m.extensions, ext::kRecordSizeLimit)) {
    WireReader x(l->data);
    uint16_t v;
    if (!x.U16(v) || !x.Empty()) return Malformed("EncryptedExtensions");
    m.record_size_limit = v;
  }
  return m;
}

Result<ClientHelloMsg> ParseClientHello(ByteView body) {
  static const Error kBad = Error::Sentinel("tls: malformed ClientHello");
  ClientHelloMsg m;
  WireReader r(body), suites;
  ByteView exts;
  if (!r.U16(m.legacy_version) || !r.Take(32, m.random) || !r.PrefixedBytes(1, m.session_id) ||
      m.session_id.size() > 32 || !r.Prefixed(2, suites) || suites.Left() % 2 != 0 ||
      suites.Empty() || !r.PrefixedBytes(1, m.compression_methods) || m.compression_methods.empty())
    return kBad;
  uint16_t v;
  while (suites.U16(v)) m.cipher_suites.push_back(v);
  if (!r.Empty() &&
      (!r.PrefixedBytes(2, exts) || !r.Empty() || !ParseExtensions(exts, m.extensions)))
    return kBad;
  for (size_t i = 0; i < m.extensions.size(); ++i) {
    const Extension& e = m.extensions[i];
    WireReader x(e.data), list;
    switch (e.type) {
      case ext::kServerName: {
        if (!x.Prefixed(2, list) || !x.Empty()) return kBad;
        while (!list.Empty()) {
          uint8_t type;
          ByteView name;
          if (!list.U8(type) || !list.PrefixedBytes(2, name)) return kBad;
          if (type == 0 && m.server_name.empty()) m.server_name.assign(name.begin(), name.end());
        }
        break;
      }
      case ext::kSupportedVersions:
        if (!x.Prefixed(1, list) || !x.Empty() || list.Left() % 2 != 0) return kBad;
        while (list.U16(v)) m.supported_versions.push_back(v);
        break;
      case ext::kSupportedGroups:
        if (!ParseU16List(e.data, m.groups)) return kBad;
        break;
      case ext::kSignatureAlgorithms:
        if (!ParseU16List(e.data, m.signature_algorithms)) return kBad;
        break;
      case ext::kKeyShare: {
        if (!x.Prefixed(2, list) || !x.Empty()) return kBad;
        while (!list.Empty()) {
          ByteView key;
          if (!list.U16(v) || !list.PrefixedBytes(2, key) || key.empty()) return kBad;
          for (const auto& k : m.key_shares)
            if (k.first == v) return kBad;  // one share per group
          m.key_shares.emplace_back(v, key);
        }
        break;
      }
      case ext::kALPN: {
        if (!x.Prefixed(2, list) || !x.Empty() || list.Empty()) return kBad;
        while (!list.Empty()) {
          ByteView p;
          if (!list.PrefixedBytes(1, p) || p.empty()) return kBad;
          m.alpn.emplace_back(p.begin(), p.end());
        }
        break;
      }
      case ext::kCookie:
        if (!x.PrefixedBytes(2, m.cookie) || !x.Empty()) return kBad;
        break;
      case ext::kPreSharedKey:
        if (i + 1 != m.extensions.size()) return kBad;  // it must come last
        m.offers_psk = true;
        break;
      default: break;
    }
  }
  return m;
}

// --- building ---

void ClientHelloBuild::Serialize() {
  WireWriter w;
  w.U8(static_cast<uint8_t>(HandshakeType::ClientHello));
  size_t len = w.Open(3);
  w.U16(kVersionTLS12);
  w.Append(random);
  w.Prefixed(1, session_id);
  size_t cs = w.Open(2);
  for (uint16_t s : cipher_suites) w.U16(s);
  w.Close(cs);
  w.U8(1);
  w.U8(0);  // null compression only
  size_t exts = w.Open(2);
  for (const auto& e : extensions) {
    w.U16(e.type);
    w.Prefixed(2, e.data);
  }
  w.Close(exts);
  w.Close(len);
  raw = w.Take();
}

Error ClientHelloBuild::SetSessionId(ByteView id) {
  if (id.size() != 32 || session_id.size() != 32 || raw.size() < kSessionIdOffset + 32)
    return Error::New("tls: the hello has no 32-byte session id to replace");
  session_id.assign(id.begin(), id.end());
  std::copy(id.begin(), id.end(), raw.begin() + kSessionIdOffset);
  return Error();
}

HelloExtension* ClientHelloBuild::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

namespace {

uint16_t RandomGrease() {
  uint8_t b = 0;
  RAND_bytes(&b, 1);
  uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

uint16_t Pick(uint16_t v, uint16_t grease) { return v == kGrease ? grease : v; }

}  // namespace

void PrepareHello(const HelloLayout& layout, HelloParams& p) {
  p.grease.clear();
  for (int i = 0; i < 6; ++i) p.grease.push_back(RandomGrease());
  if (p.grease[3] == p.grease[2]) p.grease[3] ^= 0x1010;  // the two GREASE extensions differ
  p.order = layout.extensions;
  if (layout.shuffle_extensions) {
    // Shuffle the real extensions among themselves; GREASE, padding and pre_shared_key keep
    // their places.
    std::vector<size_t> slots;
    std::vector<uint16_t> movable;
    for (size_t i = 0; i < p.order.size(); ++i) {
      uint16_t e = p.order[i];
      if (e == kGrease || e == ext::kPadding || e == ext::kPreSharedKey) continue;
      slots.push_back(i);
      movable.push_back(e);
    }
    for (size_t i = movable.size(); i > 1; --i) {
      uint32_t r = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
      std::swap(movable[i - 1], movable[r % i]);
    }
    for (size_t i = 0; i < slots.size(); ++i) p.order[slots[i]] = movable[i];
  }
  if (p.random.empty()) {
    p.random.resize(32);
    RandomBytes(p.random);
  }
  if (p.session_id.empty() && layout.compat_session_id) {
    p.session_id.resize(32);
    RandomBytes(p.session_id);
  }
}

ClientHelloBuild BuildClientHello(const HelloLayout& layout, const HelloParams& p) {
  ClientHelloBuild h;
  h.random = p.random;
  h.session_id = p.session_id;
  h.key_shares = p.shares;
  for (uint16_t s : layout.cipher_suites) h.cipher_suites.push_back(Pick(s, p.grease[0]));
  int grease_ext = 0;
  bool padding = false;
  for (uint16_t type : p.order) {
    WireWriter w;
    HelloExtension e{type, {}};
    switch (type) {
      case kGrease:
        e.type = p.grease[2 + (grease_ext & 1)];
        if (grease_ext++ > 0) w.U8(0);  // the second GREASE extension carries one byte
        break;
      case ext::kServerName: {
        if (p.server_name.empty()) continue;
        size_t l = w.Open(2);
        w.U8(0);
        w.Prefixed(2, ByteView(reinterpret_cast<const uint8_t*>(p.server_name.data()),
                               p.server_name.size()));
        w.Close(l);
        break;
      }
      case ext::kExtendedMasterSecret:
      case ext::kSCT: break;
      case ext::kSessionTicket: w.Append(p.session_ticket); break;
      case ext::kRenegotiationInfo: w.U8(0); break;
      case ext::kSupportedGroups: {
        size_t l = w.Open(2);
        for (uint16_t g : layout.groups)
          if (g == kGrease || KeyShare::Supported(g)) w.U16(Pick(g, p.grease[1]));
        w.Close(l);
        break;
      }
      case ext::kECPointFormats:
        w.U8(1);
        w.U8(0);
        break;
      case ext::kALPN: {
        if (p.alpn.empty()) continue;
        size_t l = w.Open(2);
        for (const auto& a : p.alpn)
          w.Prefixed(1, ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
        w.Close(l);
        break;
      }
      case ext::kStatusRequest:
        w.U8(1);
        w.U16(0);
        w.U16(0);
        break;
      case ext::kSignatureAlgorithms: {
        size_t l = w.Open(2);
        for (uint16_t s : layout.signature_algorithms) w.U16(s);
        w.Close(l);
        break;
      }
      case ext::kDelegatedCredentials: {
        size_t l = w.Open(2);
        for (uint16_t s : layout.delegated_credentials) w.U16(s);
        w.Close(l);
        break;
      }
      case ext::kKeyShare: {
        size_t l = w.Open(2);
        if (!p.retry_group) {
          for (uint16_t g : layout.key_share_groups) {
            if (g != kGrease) continue;
            w.U16(p.grease[1]);
            w.U16(1);
            w.U8(0);
            break;
          }
        }
        for (const auto& s : *p.shares) {
          w.U16(s.Group());
          w.Prefixed(2, s.Public());
        }
        w.Close(l);
        break;
      }
      case ext::kPSKModes: w.Prefixed(1, layout.psk_modes); break;
      case ext::kSupportedVersions: {
        size_t l = w.Open(1);
        for (uint16_t v : layout.versions) w.U16(Pick(v, p.grease[4]));
        w.Close(l);
        break;
      }
      case ext::kCompressCertificate: {
        if (layout.cert_compression.empty()) continue;
        size_t l = w.Open(1);
        for (uint16_t a : layout.cert_compression) w.U16(a);
        w.Close(l);
        break;
      }
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsNew: {
        if (layout.alps.empty()) continue;
        size_t l = w.Open(2);
        for (const auto& a : layout.alps)
          w.Prefixed(1, ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
        w.Close(l);
        break;
      }
      case ext::kRecordSizeLimit: w.U16(layout.record_size_limit); break;
      case ext::kEncryptedClientHello: {
        if (p.ech_extension) {
          w.Append(*p.ech_extension);
          break;
        }
        // ECH GREASE: an outer extension with a random config id, an X25519 encapsulated key
        // and a random payload of a plausible size.
        uint8_t rnd[1 + 32 + 160];
        RandomBytes(rnd);
        w.U8(0);        // outer
        w.U16(0x0001);  // HKDF-SHA256
        w.U16(0x0001);  // AES-128-GCM
        w.U8(rnd[0]);
        w.Prefixed(2, ByteView(rnd + 1, 32));
        w.Prefixed(2, ByteView(rnd + 33, 144 + (rnd[0] & 0x10)));
        break;
      }
      case ext::kCookie:
        if (p.cookie.empty()) continue;
        w.Prefixed(2, p.cookie);
        break;
      case ext::kPadding: padding = true; continue;  // sized below
      case ext::kEarlyData:
        if (!p.early_data) continue;
        break;
      case ext::kQuicTransportParameters:
        if (!p.quic_transport_parameters) continue;
        w.Append(*p.quic_transport_parameters);
        break;
      case ext::kPreSharedKey: {
        if (!p.psk_identity) continue;
        size_t ids = w.Open(2);
        w.Prefixed(2, p.psk_identity->first);
        w.U32(p.psk_identity->second);
        w.Close(ids);
        size_t binders = w.Open(2);
        w.Prefixed(1, Bytes(p.psk_binder_length, 0));
        w.Close(binders);
        break;
      }
      default: continue;  // a code point the builder does not know is left out
    }
    e.data = w.Take();
    h.extensions.push_back(std::move(e));
  }
  // The cookie is not in the shapes' lists: a retry adds it after the key share.
  if (!p.cookie.empty() && !h.Find(ext::kCookie)) {
    WireWriter w;
    w.Prefixed(2, p.cookie);
    auto it = std::find_if(h.extensions.begin(), h.extensions.end(),
                           [](const HelloExtension& e) { return e.type == ext::kKeyShare; });
    h.extensions.insert(it == h.extensions.end() ? it : it + 1,
                        HelloExtension{ext::kCookie, w.Take()});
  }
  if (p.ech_extension && !h.Find(ext::kEncryptedClientHello))
    h.extensions.push_back(HelloExtension{ext::kEncryptedClientHello, *p.ech_extension});
  // pre_shared_key must be the last extension.
  auto psk = std::find_if(h.extensions.begin(), h.extensions.end(),
                          [](const HelloExtension& e) { return e.type == ext::kPreSharedKey; });
  if (psk != h.extensions.end() && psk + 1 != h.extensions.end())
    std::rotate(psk, psk + 1, h.extensions.end());
  h.Serialize();
  if (padding && layout.boring_padding) {
    const size_t len = h.raw.size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      pad = pad >= 4 + 1 ? pad - 4 : 1;
      auto at = h.extensions.end();
      if (!h.extensions.empty() && h.extensions.back().type == ext::kPreSharedKey) --at;
      h.extensions.insert(at, HelloExtension{ext::kPadding, Bytes(pad, 0)});
      h.Serialize();
    }
  }
  return h;
}

}  // namespace torvane::tls

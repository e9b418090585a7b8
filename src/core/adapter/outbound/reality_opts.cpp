/*
 * Decodes a REALITY mapping and checks it into settings for the TLS client. ParseRealityOptions
 * fills the private RealityOptions record first, then turns the Base64 key into 32 bytes and the
 * short id into at most 8, reading it through HexDigit. A caller sees one of three outcomes: an
 * error, success with an empty optional (REALITY off), or success with settings.
 */
#include "core/adapter/outbound/reality_opts.h"

#include "core/adapter/convert/base64.h"
#include "core/adapter/outbound/kind.h"

namespace torvane::adapter::outbound {

namespace {

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static const structure::RecordInfo& Fields() {
    using S = RealityOptions;
    static const structure::RecordInfo info{
        structure::Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key")"),
        structure::Field<&S::ShortID>("ShortID", R"(proxy:"short-id,omitempty")"),
        structure::Field<&S::SupportX25519MLKEM768>("SupportX25519MLKEM768",
                                                    R"(proxy:"support-x25519mlkem768,omitempty")"),
    };
    return info;
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::optional<tls::RealityConfig>> ParseRealityOptions(const yaml::Node& node) {
  if (node.IsNull()) return std::optional<tls::RealityConfig>();
  RealityOptions o;
  if (Error e = ProxyDecoder().Decode(node, &o)) return e;
  if (o.PublicKey.empty()) return std::optional<tls::RealityConfig>();
  tls::RealityConfig c;
  auto key = convert::DecodeBase64(o.PublicKey, convert::B64::URL, false);
  if (!key || key->size() != 32) return Error::New("invalid REALITY public key");
  std::copy(key->begin(), key->end(), c.PublicKey.begin());
  if (o.ShortID.size() > 17) return Error::New("invalid REALITY short id");
  // A length of 17 passes the check above and fails here, so it gets this text; 18 and more get
  // the other spelling.
  if (o.ShortID.size() % 2 != 0 || o.ShortID.size() > 16)
    return Error::New("invalid REALITY short ID");
  for (size_t i = 0; i < o.ShortID.size(); i += 2) {
    const int hi = HexDigit(o.ShortID[i]);
    const int lo = HexDigit(o.ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid REALITY short ID");
    // Two characters make one byte, high digit first: "a1B2" sets bytes 0 and 1 to 0xa1 and 0xb2,
    // and the tail keeps its initial value.
    c.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  c.SupportX25519MLKEM768 = o.SupportX25519MLKEM768;
  return std::optional<tls::RealityConfig>(c);
}

}  // namespace torvane::adapter::outbound

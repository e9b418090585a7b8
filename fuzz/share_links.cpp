// Subscription bodies of share links: the converter (the base64 unwrapping, every scheme, the
// VMess JSON body, the XHTTP "extra" object) must never crash, whatever the bytes. The first
// byte picks the form: 0 the bytes as a body, 1 the bytes as a VMess JSON body, 2 the bytes as
// an XHTTP extra object of a VLESS link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/adapter/convert/base64.h"
#include "core/adapter/convert/convert.h"

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Escape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body;
  switch (data[0] % 3) {
    case 0: body = std::string(rest); break;
    case 1: body = "vmess://" + Base64(rest); break;
    default: body = "vless://id@h:443?type=xhttp&extra=" + Escape(rest) + "#x"; break;
  }
  auto maps = torvane::convert::ConvertsV2Ray(body);
  if (maps.ok())
    for (const auto& m : *maps) (void)m.size();
  (void)torvane::convert::TryDecodeBase64(rest);
  return 0;
}

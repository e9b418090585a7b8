/*
 * Brings the settings of one client session into a single spelling, refuses what lies outside the
 * supported subset and decodes the tls-crypt key. Prepare drives it in a fixed order: the
 * Normalize functions rewrite the fields in place, ValidateInstallScriptSubset compares the
 * results by exact match, and DecodeStaticKey runs last. DataCipherKeyLength matches exact names
 * too, so it needs a prepared Cipher: an unprepared "aes-256-gcm" would yield 16.
 */
#include "core/transport/openvpn/config.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include "core/common/encoding/format.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/strings.h"

namespace torvane::transport::openvpn {

namespace {

std::string Folded(std::string_view text, bool upper) {
  std::string out(utils::TrimSpace(text));
  // The casts matter: toupper and tolower are undefined for negative values, which a signed char
  // holds for bytes above 127.
  for (char& c : out)
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The refusal text in ValidateInstallScriptSubset names these by index, and DataCipherKeyLength
// lists the ciphers longer than 16 bytes, so a new entry has to be added in both.
constexpr const char* kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
                                    "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr const char* kAuths[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

template <size_t N>
bool OneOf(const std::string& v, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return v == s; });
}

// Whether at least one PEM block (of any type) decodes from the text.
bool HasPEMBlock(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so the text must outlive it.
  BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = PEM_read_bio(b, &name, &header, &data, &len) == 1;
  // After a failed read these pointers are still null, which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(b);
  // A failed read leaves an entry in the thread's OpenSSL error queue, where a later call could
  // take it for its own.
  ERR_clear_error();
  return ok;
}

bool Blank(std::string_view s) { return utils::TrimSpace(s).empty(); }

}  // namespace

// Unknown values pass through folded, so the check can quote them in its refusal; " TCP4-Client "
// becomes "tcp".
std::string NormalizeProto(std::string_view text) {
  std::string v = Folded(text, false);
  if (v.empty() || v == "udp4") return "udp";
  if (v == "tcp4" || v == "tcp-client" || v == "tcp4-client") return "tcp";
  return v;
}

std::string NormalizeCipher(std::string_view text) {
  std::string v = Folded(text, true);
  if (v.empty()) return "AES-128-GCM";
  if (v == "AES-CBC") return "AES-128-CBC";
  return v;
}

std::string NormalizeAuth(std::string_view text) {
  std::string v = Folded(text, true);
  if (v.empty()) return "SHA256";
  if (v == "SHA-1") return "SHA1";
  return v;
}

// Other values are kept and not checked later; LZO() treats everything but "yes" as off.
std::string NormalizeCompLZO(std::string_view text) {
  std::string v = Folded(text, false);
  if (v == "adaptive") return "yes";
  return v;
}

Error ClientConfig::Prepare() {
  RemoteHost = std::string(utils::TrimSpace(RemoteHost));
  Proto = NormalizeProto(Proto);
  // The default goes in before the cleaning: a device of blanks only becomes empty.
  Dev = Folded(Dev.empty() ? std::string_view("tun") : std::string_view(Dev), false);
  Cipher = NormalizeCipher(Cipher);
  Auth = NormalizeAuth(Auth);
  CompLZO = NormalizeCompLZO(CompLZO);
  if (Error e = ValidateInstallScriptSubset()) return e;
  if (Blank(TLSCrypt)) return {};
  auto key = DecodeStaticKey(TLSCrypt);
  if (!key.ok()) return Errorf("parse tls-crypt key: %w", key.error());
  TLSCryptKey = std::move(*key);
  return {};
}

Error ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0)
    return Error::New("openvpn config requires remote host and port");
  if (Dev != "tun") return Errorf("unsupported openvpn dev %q: only dev tun is supported", Dev);
  if (Proto != "udp" && Proto != "tcp")
    return Errorf("unsupported openvpn proto %q: only udp and tcp are supported", Proto);
  if (!OneOf(Cipher, kCiphers))
    return Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported",
                  Cipher, kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4],
                  kCiphers[5], kCiphers[6]);
  if (!OneOf(Auth, kAuths))
    return Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", Auth,
                  kAuths[0], kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  if (Blank(CA)) return Errorf("openvpn config requires inline <%s> block", "ca");
  // Only the PEM framing is tested here, not that the block holds a certificate.
  if (!HasPEMBlock(CA)) return Error::New("inline <ca> block is not PEM");
  const bool cert = !Blank(Cert), key = !Blank(Key);
  if (cert != key)
    return Error::New("openvpn cert and key must both be set when using client certificate auth");
  if (cert && !HasPEMBlock(Cert)) return Error::New("inline <cert> block is not PEM");
  if (key && !HasPEMBlock(Key)) return Error::New("inline <key> block is not PEM");
  // The pair check above makes cert stand for the key as well. An empty password is not refused.
  if (!cert && Blank(Username))
    return Error::New("openvpn requires either cert+key or username (auth-user-pass)");
  if (PingInterval < Duration::zero()) return Error::New("openvpn ping interval must be positive");
  if (PingRestart < Duration::zero()) return Error::New("openvpn ping restart must be positive");
  return {};
}

size_t ClientConfig::DataCipherKeyLength() const {
  if (Cipher == "AES-256-GCM" || Cipher == "AES-256-CBC" || Cipher == "CHACHA20-POLY1305")
    return 32;
  if (Cipher == "AES-192-GCM" || Cipher == "AES-192-CBC") return 24;
  return 16;
}

std::string ClientConfig::RemoteAddress() const {
  // A colon can only come from an IPv6 literal here: "::1" with port 1194 gives "[::1]:1194".
  std::string host = RemoteHost.find(':') != std::string::npos ? "[" + RemoteHost + "]" : RemoteHost;
  return host + ":" + std::to_string(RemotePort);
}

Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  // With <=, a text ending in a newline yields one last empty line, which is skipped; otherwise
  // pos ends at size + 1 and stops the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utils::TrimSpace(text.substr(pos, end - pos));
    // Must advance before the continue statements below, or a skipped line would repeat forever.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("-----BEGIN OpenVPN Static key") ||
        line.starts_with("-----END OpenVPN Static key"))
      continue;
    hex.append(line);
  }
  // Decoding the joined digits makes the line width irrelevant: 16 lines of 32 digits and one line
  // of 512 both give 256 bytes.
  auto key = utils::DecodeHex(hex);
  if (!key.ok()) return key.error();
  if (key->size() != 256)
    return Errorf("invalid static key length %d, expected 256 bytes", key->size());
  return std::move(*key);
}

}  // namespace torvane::transport::openvpn

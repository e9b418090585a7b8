#include "core/component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "core/component/tls/constants.h"
#include "core/log/log.h"

namespace torvane::tls {

namespace {

using namespace ext;

const std::vector<uint16_t> kChromeSuites = {kGrease,
                                             suite::kAES128GCMSHA256,
                                             suite::kAES256GCMSHA384,
                                             suite::kChaCha20Poly1305SHA256,
                                             suite::kECDHEECDSAAES128GCMSHA256,
                                             suite::kECDHERSAAES128GCMSHA256,
                                             suite::kECDHEECDSAAES256GCMSHA384,
                                             suite::kECDHERSAAES256GCMSHA384,
                                             suite::kECDHEECDSAChaCha20,
                                             suite::kECDHERSAChaCha20,
                                             suite::kECDHERSAAES128CBCSHA,
                                             suite::kECDHERSAAES256CBCSHA,
                                             suite::kRSAAES128GCMSHA256,
                                             suite::kRSAAES256GCMSHA384,
                                             suite::kRSAAES128CBCSHA,
                                             suite::kRSAAES256CBCSHA};
const std::vector<uint16_t> kChromeSigAlgs = {
    sig::kECDSAP256SHA256,  sig::kRSAPSSRSAESHA256, sig::kRSAPKCS1SHA256,   sig::kECDSAP384SHA384,
    sig::kRSAPSSRSAESHA384, sig::kRSAPKCS1SHA384,   sig::kRSAPSSRSAESHA512, sig::kRSAPKCS1SHA512};

// Chrome from 106 on: the extension order is shuffled per hello; ECH GREASE from 117 on.
HelloLayout Chrome(bool pq, bool psk, bool padding, bool shuffle, bool ech_grease,
                   uint16_t alps_codepoint) {
  HelloLayout s;
  s.cipher_suites = kChromeSuites;
  s.extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSCT,
                  kKeyShare,
                  kPSKModes,
                  kSupportedVersions,
                  kCompressCertificate,
                  alps_codepoint};
  if (ech_grease) s.extensions.push_back(kEncryptedClientHello);
  s.extensions.push_back(kGrease);
  if (padding) s.extensions.push_back(kPadding);
  if (psk) s.extensions.push_back(kPreSharedKey);
  s.shuffle_extensions = shuffle;
  s.groups = {kGrease, group::kX25519, group::kP256, group::kP384};
  s.key_share_groups = {kGrease, group::kX25519};
  if (pq) {
    s.groups.insert(s.groups.begin() + 1, group::kX25519MLKEM768);
    s.key_share_groups.insert(s.key_share_groups.begin() + 1, group::kX25519MLKEM768);
  }
  s.signature_algorithms = kChromeSigAlgs;
  s.versions = {kGrease, kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {2};
  s.alps = {"h2"};
  s.ech_compress_inner = true;
  return s;
}

// Chrome before 106: a fixed order with padding, no ALPS on the oldest ones.
HelloLayout OldChrome(bool alps) {
  HelloLayout s = Chrome(false, false, true, false, false, kApplicationSettings);
  if (!alps) {
    s.extensions.erase(std::find(s.extensions.begin(), s.extensions.end(), kApplicationSettings));
    s.alps.clear();
  }
  return s;
}

HelloLayout Firefox() {
  HelloLayout s;
  s.cipher_suites = {suite::kAES128GCMSHA256,         suite::kChaCha20Poly1305SHA256,
                     suite::kAES256GCMSHA384,         suite::kECDHEECDSAAES128GCMSHA256,
                     suite::kECDHERSAAES128GCMSHA256, suite::kECDHEECDSAChaCha20,
                     suite::kECDHERSAChaCha20,        suite::kECDHEECDSAAES256GCMSHA384,
                     suite::kECDHERSAAES256GCMSHA384, suite::kECDHEECDSAAES256CBCSHA,
                     suite::kECDHEECDSAAES128CBCSHA,  suite::kECDHERSAAES128CBCSHA,
                     suite::kECDHERSAAES256CBCSHA,    suite::kRSAAES128GCMSHA256,
                     suite::kRSAAES256GCMSHA384,      suite::kRSAAES128CBCSHA,
                     suite::kRSAAES256CBCSHA};
  s.extensions = {kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kDelegatedCredentials,
                  kKeyShare,
                  kSupportedVersions,
                  kSignatureAlgorithms,
                  kPSKModes,
                  kRecordSizeLimit,
                  kEncryptedClientHello};
  s.groups = {group::kX25519, group::kP256,      group::kP384,
              group::kP521,   group::kFFDHE2048, group::kFFDHE3072};
  s.key_share_groups = {group::kX25519, group::kP256};
  s.signature_algorithms = {sig::kECDSAP256SHA256,  sig::kECDSAP384SHA384,  sig::kECDSAP521SHA512,
                            sig::kRSAPSSRSAESHA256, sig::kRSAPSSRSAESHA384, sig::kRSAPSSRSAESHA512,
                            sig::kRSAPKCS1SHA256,   sig::kRSAPKCS1SHA384,   sig::kRSAPKCS1SHA512,
                            sig::kECDSASHA1,        sig::kRSAPKCS1SHA1};
  s.delegated_credentials = {sig::kECDSAP256SHA256, sig::kECDSAP384SHA384, sig::kECDSAP521SHA512,
                             sig::kECDSASHA1};
  s.versions = {kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  s.psk_modes = {1};
  s.boring_padding = false;
  return s;
}

HelloLayout Safari(bool ios) {
  HelloLayout s;
  s.cipher_suites = {kGrease,
                     suite::kAES128GCMSHA256,
                     suite::kAES256GCMSHA384,
                     suite::kChaCha20Poly1305SHA256,
                     suite::kECDHEECDSAAES256GCMSHA384,
                     suite::kECDHEECDSAAES128GCMSHA256,
                     suite::kECDHEECDSAChaCha20,
                     suite::kECDHERSAAES256GCMSHA384,
                     suite::kECDHERSAAES128GCMSHA256,
                     suite::kECDHERSAChaCha20,
                     suite::kECDHEECDSAAES256CBCSHA,
                     suite::kECDHEECDSAAES128CBCSHA,
                     suite::kECDHERSAAES256CBCSHA,
                     suite::kECDHERSAAES128CBCSHA,
                     suite::kRSAAES256GCMSHA384,
                     suite::kRSAAES128GCMSHA256,
                     suite::kRSAAES256CBCSHA,
                     suite::kRSAAES128CBCSHA};
  s.extensions = {
      kGrease,         kServerName, kExtendedMasterSecret, kRenegotiationInfo,   kSupportedGroups,
      kECPointFormats, kALPN,       kStatusRequest,        kSignatureAlgorithms, kSCT,
      kKeyShare,       kPSKModes,   kSupportedVersions,    kCompressCertificate, kGrease,
      kPadding};
  if (ios)
    s.extensions.erase(std::find(s.extensions.begin(), s.extensions.end(), kCompressCertificate));
  s.groups = {kGrease, group::kX25519, group::kP256, group::kP384, group::kP521};
  s.key_share_groups = {kGrease, group::kX25519};
  s.signature_algorithms = {sig::kECDSAP256SHA256, sig::kRSAPSSRSAESHA256, sig::kRSAPKCS1SHA256,
                            sig::kECDSAP384SHA384, sig::kECDSASHA1,        sig::kRSAPSSRSAESHA384,
                            sig::kRSAPKCS1SHA384,  sig::kRSAPSSRSAESHA512, sig::kRSAPKCS1SHA512,
                            sig::kRSAPKCS1SHA1};
  s.versions = {kGrease, kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1};
  return s;
}

// The Android system client (OkHttp over the platform's BoringSSL).
HelloLayout Android() {
  HelloLayout s;
  s.cipher_suites = {suite::kAES128GCMSHA256,         suite::kAES256GCMSHA384,
                     suite::kChaCha20Poly1305SHA256,  suite::kECDHEECDSAAES128GCMSHA256,
                     suite::kECDHERSAAES128GCMSHA256, suite::kECDHEECDSAAES256GCMSHA384,
                     suite::kECDHERSAAES256GCMSHA384, suite::kECDHEECDSAChaCha20,
                     suite::kECDHERSAChaCha20,        suite::kECDHERSAAES128CBCSHA,
                     suite::kECDHERSAAES256CBCSHA,    suite::kRSAAES128GCMSHA256,
                     suite::kRSAAES256GCMSHA384,      suite::kRSAAES128CBCSHA,
                     suite::kRSAAES256CBCSHA};
  s.extensions = {kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kKeyShare,
                  kPSKModes,
                  kSupportedVersions,
                  kPadding};
  s.groups = {group::kX25519, group::kP256, group::kP384};
  s.key_share_groups = {group::kX25519};
  s.signature_algorithms = kChromeSigAlgs;
  s.versions = {kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// A shape drawn from a seed: suites, extensions, groups and order vary; TLS 1.3 is always
// offered and P-256 never gets the first key share.
HelloLayout Randomized(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  HelloLayout s;
  std::vector<uint16_t> tls13 = {suite::kAES128GCMSHA256, suite::kAES256GCMSHA384,
                                 suite::kChaCha20Poly1305SHA256};
  std::shuffle(tls13.begin(), tls13.end(), rng);
  std::vector<uint16_t> tls12 = {suite::kECDHEECDSAAES128GCMSHA256, suite::kECDHERSAAES128GCMSHA256,
                                 suite::kECDHEECDSAAES256GCMSHA384, suite::kECDHERSAAES256GCMSHA384,
                                 suite::kECDHEECDSAChaCha20,        suite::kECDHERSAChaCha20};
  std::shuffle(tls12.begin(), tls12.end(), rng);
  const bool grease = coin(0.5);
  if (grease) s.cipher_suites.push_back(kGrease);
  s.cipher_suites.insert(s.cipher_suites.end(), tls13.begin(), tls13.end());
  s.cipher_suites.insert(s.cipher_suites.end(), tls12.begin(), tls12.end());
  s.extensions = {kServerName,           kSupportedGroups,  kECPointFormats,    kALPN,
                  kSignatureAlgorithms,  kKeyShare,         kSupportedVersions, kPSKModes,
                  kExtendedMasterSecret, kRenegotiationInfo};
  for (uint16_t optional : {kSessionTicket, kStatusRequest, kSCT, kRecordSizeLimit})
    if (coin(0.5)) s.extensions.push_back(optional);
  std::shuffle(s.extensions.begin(), s.extensions.end(), rng);
  if (grease) {
    s.extensions.insert(s.extensions.begin(), kGrease);
    s.extensions.push_back(kGrease);
  }
  if (coin(0.5)) s.extensions.push_back(kPadding);
  s.groups = {group::kX25519, group::kP256, group::kP384};
  if (coin(0.3)) std::swap(s.groups[1], s.groups[2]);
  if (grease) s.groups.insert(s.groups.begin(), kGrease);
  s.key_share_groups = {group::kX25519};
  if (coin(0.25)) s.key_share_groups.push_back(group::kP256);
  s.signature_algorithms = kChromeSigAlgs;
  if (coin(0.5)) std::shuffle(s.signature_algorithms.begin(), s.signature_algorithms.end(), rng);
  s.versions = {kVersionTLS13, kVersionTLS12};
  if (grease) s.versions.insert(s.versions.begin(), kGrease);
  s.alpn =
      coin(0.5) ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  return s;
}

struct Entry {
  std::string name;
  ClientHelloProfile profile;
};

std::vector<Entry> BuildTable() {
  std::vector<Entry> t = {
      {"random", {}},
      {"chrome", {"Chrome", "133"}},
      {"firefox", {"Firefox", "120"}},
      {"safari", {"Safari", "16.0"}},
      {"ios", {"iOS", "14"}},
      {"android", {"Android", "11"}},
      {"edge", {"Edge", "85"}},
      {"360", {"360Browser", "7.5"}},
      {"qq", {"QQBrowser", "11.1"}},
      {"chrome120", {"Chrome", "120"}},
      {"firefox120", {"Firefox", "120"}},
      {"safari16", {"Safari", "16.0"}},
      {"chrome_psk", {"Chrome", "100_PSK"}},
      {"chrome_psk_shuffle", {"Chrome", "106"}},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}},
      {"chrome_pq", {"Chrome", "115_PQ"}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK"}},
      {"randomized", {"Randomized", "0"}},
  };
  uint64_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed));
  t.back().profile.seed = seed;  // one random shape per process
  return t;
}

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = BuildTable();
  return table;
}

const ClientHelloProfile* Lookup(std::string_view name) {
  for (const auto& e : Table())
    if (e.name == name && !e.profile.Empty()) return &e.profile;
  return nullptr;
}

ClientHelloProfile InitialRandom() {
  // chrome 6, safari 3, ios 2, firefox 1.
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  r %= 12;
  const char* name = r < 6 ? "chrome" : r < 9 ? "safari" : r < 11 ? "ios" : "firefox";
  log::Debugln("initial random HelloID:%s", name);
  if (const ClientHelloProfile* p = Lookup(name)) return *p;
  log::Warnln("error in initial random HelloID:%s", name);
  return {};
}

}  // namespace

HelloLayout PlainHello() {
  HelloLayout s;
  s.cipher_suites = {suite::kAES128GCMSHA256,         suite::kAES256GCMSHA384,
                     suite::kChaCha20Poly1305SHA256,  suite::kECDHEECDSAAES128GCMSHA256,
                     suite::kECDHERSAAES128GCMSHA256, suite::kECDHEECDSAAES256GCMSHA384,
                     suite::kECDHERSAAES256GCMSHA384, suite::kECDHEECDSAChaCha20,
                     suite::kECDHERSAChaCha20};
  s.extensions = {kServerName,
                  kStatusRequest,
                  kSupportedGroups,
                  kECPointFormats,
                  kSignatureAlgorithms,
                  kRenegotiationInfo,
                  kALPN,
                  kSCT,
                  kSessionTicket,
                  kSupportedVersions,
                  kKeyShare,
                  kPSKModes,
                  kExtendedMasterSecret,
                  kPreSharedKey};
  s.groups = {group::kX25519, group::kP256, group::kP384, group::kP521};
  s.key_share_groups = {group::kX25519};
  s.signature_algorithms = {sig::kRSAPSSRSAESHA256, sig::kECDSAP256SHA256,  sig::kEd25519,
                            sig::kRSAPSSRSAESHA384, sig::kRSAPSSRSAESHA512, sig::kRSAPKCS1SHA256,
                            sig::kRSAPKCS1SHA384,   sig::kRSAPKCS1SHA512,   sig::kECDSAP384SHA384,
                            sig::kECDSAP521SHA512};
  s.versions = {kVersionTLS13, kVersionTLS12};
  s.boring_padding = false;
  return s;
}

HelloLayout Chrome106Hello() { return OldChrome(true); }

HelloLayout QuicHello() {
  HelloLayout s = PlainHello();
  s.cipher_suites = {suite::kAES128GCMSHA256, suite::kAES256GCMSHA384,
                     suite::kChaCha20Poly1305SHA256};
  s.extensions = {kServerName,  kSupportedGroups,   kSignatureAlgorithms,
                  kALPN,        kSupportedVersions, kKeyShare,
                  kPSKModes,    kEarlyData,         ext::kQuicTransportParameters,
                  kPreSharedKey};
  s.versions = {kVersionTLS13};
  s.compat_session_id = false;
  return s;
}

std::pair<ClientHelloProfile, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {{}, false};
  if (name == "random") {
    static const ClientHelloProfile chosen = InitialRandom();  // once per process
    log::Debugln("use initial random HelloID:%s", chosen.client);
    return {chosen, true};
  }
  const ClientHelloProfile* p = Lookup(name);
  if (!p) {
    log::Warnln("wrong clientFingerprint:%s", std::string(name));
    return {{}, false};
  }
  log::Debugln("use specified fingerprint:%s", p->client);
  return {*p, true};
}

HelloLayout HelloLayoutFor(const ClientHelloProfile& p) {
  const std::string& c = p.client;
  const std::string& v = p.version;
  if (c == "Chrome") {
    if (v == "133") return Chrome(true, false, false, true, true, ext::kApplicationSettingsNew);
    if (v == "120") return Chrome(false, false, false, true, true, ext::kApplicationSettings);
    if (v == "100_PSK") {
      HelloLayout s = OldChrome(true);
      s.extensions.push_back(ext::kPreSharedKey);
      return s;
    }
    if (v == "106") return Chrome(false, true, false, true, false, ext::kApplicationSettings);
    if (v == "114_PSK") return Chrome(false, true, true, true, false, ext::kApplicationSettings);
    if (v == "115_PQ") return Chrome(true, false, false, true, true, ext::kApplicationSettings);
    if (v == "115_PQ_PSK") return Chrome(true, true, false, true, true, ext::kApplicationSettings);
  }
  if (c == "Firefox") return Firefox();
  if (c == "Safari") return Safari(false);
  if (c == "iOS") return Safari(true);
  if (c == "Android") return Android();
  if (c == "Edge") return OldChrome(false);
  if (c == "360Browser" || c == "QQBrowser") return OldChrome(true);
  if (c == "Randomized") return Randomized(p.seed.value_or(0));
  return PlainHello();
}

Error BuildWebsocketHandshakeState(HelloLayout& layout) {
  layout.alpn = {"http/1.1"};
  if (std::find(layout.extensions.begin(), layout.extensions.end(), ext::kALPN) ==
      layout.extensions.end())
    layout.extensions.push_back(ext::kALPN);
  return Error();
}

Error BuildRemovedX25519MLKEM768HandshakeState(HelloLayout& layout) {
  std::erase(layout.groups, group::kX25519MLKEM768);
  std::erase(layout.key_share_groups, group::kX25519MLKEM768);
  return Error();
}

void CapAtTLS12(HelloLayout& layout) {
  std::erase(layout.versions, kVersionTLS13);
  std::erase_if(layout.cipher_suites, [](uint16_t s) { return s >= 0x1301 && s <= 0x1305; });
}

const std::vector<std::string>& FingerprintNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : Table()) out.push_back(e.name);
    return out;
  }();
  return names;
}

}  // namespace torvane::tls

/*
 * Signs and checks short-lived tokens for tunnel requests, and holds the base64, query and URI
 * helpers that carry tokens and early handshake bytes in HTTP text. A hash of the shared key
 * becomes the HMAC key; Token packs a time and a MAC into URL-safe base64, and VerifyValue unpacks
 * them and repeats the signing. Early payloads travel either in the "ed" query value or in an
 * "ed=" line of the authorize body. Both peers must build the signed message byte for byte alike,
 * or no token verifies.
 */
#include "core/transport/sudoku/httpmask/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "core/common/encoding/format.h"
#include "core/common/http/server/http.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/bytes.h"

namespace torvane::transport::sudoku::httpmask {

// Hashed in front of the key, so the HMAC key is not the plain hash of that key. Changing a byte
// here changes the derived key, and peers holding the old label refuse the tokens.
const std::string_view kTunnelAuthLabel = "sudoku-httpmask-auth-v01";
static_assert(std::string_view("sudoku-httpmask-auth-v01").size() == 24);

namespace {

// In seconds; it replaces a zero or negative skew given to TunnelAuth::New.
constexpr int64_t kDefaultSkew = 60;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

const char* Alphabet(bool url) {
  return url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The 64 characters of the URL-safe base64 alphabet; ParseAuthorizeResponse ends a token at the
// first character outside them.
bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool Unreserved(char c) { return TokenChar(c) || c == '.' || c == '~'; }

// Form encoding: a space becomes '+', so a literal '+' has to become "%2B". "a b+c" gives
// "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Unsigned, so that a byte of 0x80 or more gives a hex index from 8 to 15 and not a negative
    // one.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(ch)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Splits on '&' and unescapes keys and values separately. "a&b=1&&b=2" gives a with an empty value
// and b twice, and the empty part is skipped. The first bad part fails the whole parse, dropping
// pairs already read.
Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Checked before unescaping, so an escaped "%3B" is still allowed in a value.
    if (part.find(';') != std::string_view::npos)
      return Error::New("invalid semicolon separator in query");
    size_t eq = part.find('=');
    auto k = httpserver::QueryUnescape(part.substr(0, eq));
    if (!k.ok()) return k.error();
    std::string v;
    if (eq != std::string_view::npos) {
      auto dv = httpserver::QueryUnescape(part.substr(eq + 1));
      if (!dv.ok()) return dv.error();
      v = std::move(*dv);
    }
    out.emplace(std::move(*k), std::move(v));
  }
  return out;
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Derives the HMAC key as SHA-256 of the label followed by the trimmed key. A blank key returns
// null, which VerifyTunnelAuth takes as authentication being off.
std::shared_ptr<const TunnelAuth> TunnelAuth::New(std::string_view key, int64_t skew_seconds) {
  key = utils::TrimSpace(key);
  if (key.empty()) return nullptr;
  std::string in(kTunnelAuthLabel);
  in += key;
  std::array<uint8_t, 32> k{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), k.data(), &n, EVP_sha256(), nullptr);
  return std::make_shared<TunnelAuth>(k, skew_seconds > 0 ? skew_seconds : kDefaultSkew);
}

// The MAC covers mode, method, path and time, with a zero byte after each text so that "ab","c"
// and "a","bc" sign differently. The method is trimmed and upper-cased, with GET for an empty one,
// and the path is trimmed; the mode is used exactly as given.
std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method,
                                         std::string_view path, int64_t ts) const {
  std::string m = Upper(utils::TrimSpace(method));
  if (m.empty()) m = "GET";
  std::string msg(mode);
  msg += '\0';
  msg += m;
  msg += '\0';
  msg += utils::TrimSpace(path);
  msg += '\0';
  // Eight bytes, highest first, the same order in which Token writes the time and VerifyValue
  // reads it.
  for (int i = 7; i >= 0; i--) msg += static_cast<char>(static_cast<uint64_t>(ts) >> (8 * i));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, &n);
  std::array<uint8_t, 16> out{};
  // Only the first 16 of the 32 HMAC-SHA256 bytes are kept; the 24-byte token layout depends on
  // this length.
  std::copy(mac, mac + 16, out.begin());
  return out;
}

// Layout: 8 bytes of time, then the 16-byte MAC. These 24 bytes encode to exactly 32 characters,
// with no padding needed.
std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t now_unix) const {
  std::array<uint8_t, 24> raw{};
  for (int i = 0; i < 8; i++)
    raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(now_unix) >> (56 - 8 * i));
  auto sig = Sign(mode, method, path, now_unix);
  std::copy(sig.begin(), sig.end(), raw.begin() + 8);
  return EncodeBase64(raw, true, false);
}

// Accepts the bare token or one after "Bearer " in any letter case. A wrong length, a time outside
// the window or a different MAC all give a plain false, with no reason reported.
bool TunnelAuth::VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, int64_t now_unix) const {
  value = utils::TrimSpace(value);
  if (value.empty()) return false;
  if (value.size() > 7 && AsciiLower(value.substr(0, 7)) == "bearer ")
    value = utils::TrimSpace(value.substr(7));
  auto raw = DecodeBase64(value, true, false);
  if (!raw.ok() || raw->size() != 24) return false;
  uint64_t ts = 0;
  for (int i = 0; i < 8; i++) ts = (ts << 8) | (*raw)[i];
  const auto t = static_cast<int64_t>(ts);
  // The difference in unsigned arithmetic, so that no time value can overflow it.
  const uint64_t diff = t > now_unix ? static_cast<uint64_t>(t) - static_cast<uint64_t>(now_unix)
                                     : static_cast<uint64_t>(now_unix) - static_cast<uint64_t>(t);
  // Both ends are included: with a skew of 60 and now at 1000, times 940 to 1060 pass.
  if (diff > static_cast<uint64_t>(skew_)) return false;
  // Signs with the time from the token, not with now, so a changed time no longer matches the MAC.
  auto want = Sign(mode, method, path, t);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess was right.
  return CRYPTO_memcmp(want.data(), raw->data() + 8, 16) == 0;
}

bool VerifyTunnelAuth(const TunnelAuthPtr& auth, std::string_view value, std::string_view mode,
                      std::string_view method, std::string_view path, int64_t now_unix) {
  return !auth || auth->VerifyValue(value, mode, method, path, now_unix);
}

// Each 3 bytes become 4 characters. One byte left over gives 2 characters and two give 3, filled
// up to 4 with '=' only when pad is set.
std::string EncodeBase64(std::span<const uint8_t> b, bool url, bool pad) {
  const char* a = Alphabet(url);
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest) {
    uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// The strict inverse for the chosen alphabet: whitespace, or a character of the other alphabet, is
// an error. With pad set the length must be a multiple of 4; without it, any '=' is refused.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, bool url, bool pad) {
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t{-1});
  const char* a = Alphabet(url);
  for (int i = 0; i < 64; i++) rev[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  if (pad) {
    if (text.size() % 4) return Error::New("illegal base64 data: bad length");
    size_t p = 0;
    // At most two '=' are removed. "A===" leaves "A=", whose remaining '=' is then refused at
    // input byte 1.
    while (p < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      p++;
    }
    // The padding must stand for exactly the characters the last group lacks.
    if (p != 0 && text.size() % 4 != 4 - p) return Error::New("illegal base64 data: bad padding");
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Writes a byte as soon as 8 bits are waiting. For "QUI" the values are 16, 20 and 8: after
    // two, acc is 1044 and 1044 >> 4 gives 65, leaving 4; the third makes 264, and 264 >> 2 gives
    // 66.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// An absent name and an empty value both give an empty string; Has tells them apart.
std::string RequestURI::First(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

bool RequestURI::Has(std::string_view name) const { return query.count(std::string(name)) > 0; }

// Takes a path with an optional query, or an absolute URI whose scheme and authority are dropped.
// Other forms, such as "*" or "host:443", are errors, and so is a '#'.
Result<RequestURI> ParseRequestURI(std::string_view target) {
  if (target.empty()) return Error::New("empty url");
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: a scheme, "://", an authority, then the path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0)
      return Errorf("parse %q: invalid URI for request", target);
    for (char c : rest.substr(0, colon))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '-' || c == '.'))
        return Errorf("parse %q: invalid URI for request", target);
    rest = rest.substr(colon + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) return Errorf("parse %q: invalid URI for request", target);
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return Errorf("parse %q: invalid control character in URL", target);
  RequestURI u;
  size_t q = rest.find('?');
  auto path = httpserver::PathUnescape(rest.substr(0, q));
  if (!path.ok()) return Errorf("parse %q: %v", target, path.error());
  u.path = std::move(*path);
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // A malformed query leaves the values it could read, as a lenient server does.
    auto parsed = ParseQuery(u.raw_query);
    if (parsed.ok()) u.query = std::move(*parsed);
  }
  return u;
}

// The multimap orders the output by key, so the result may not keep the order of a parsed URL.
std::string EncodeQuery(const std::multimap<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Puts the payload in "ed", replacing any earlier value, and keeps the fragment last. With the one
// byte 0x41, "/x?b=2&ed=old&a=1#f" becomes "/x?a=1&b=2&ed=QQ#f". An empty payload returns the URL
// untouched, even if it already has an "ed".
Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(url);
  size_t q = url.find('?');
  size_t frag = url.find('#');
  // npos is the largest size_t, so min picks whichever mark exists, or the whole URL when neither
  // does.
  std::string_view base = url.substr(0, std::min(q, frag));
  std::multimap<std::string, std::string> query;
  if (q != std::string_view::npos) {
    auto parsed = ParseQuery(
        url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1));
    if (!parsed.ok()) return parsed.error();
    query = std::move(*parsed);
  }
  // A multimap would otherwise keep the old value beside the new one.
  query.erase("ed");
  query.emplace("ed", EncodeBase64(payload, true, false));
  std::string out(base);
  out += '?';
  out += EncodeQuery(query);
  if (frag != std::string_view::npos) out += url.substr(frag);
  return out;
}

// No "ed", or a blank one, is an empty payload and not an error; only text that fails to decode
// is.
Result<std::vector<uint8_t>> ParseEarlyDataQuery(const RequestURI& u) {
  const std::string ed = u.First("ed");
  std::string_view v = utils::TrimSpace(ed);
  if (v.empty()) return std::vector<uint8_t>{};
  return DecodeBase64(v, true, false);
}

// Returns the trimmed rest of the first line that starts with prefix. The match is at the line
// start, so "need=1" does not answer to "ed=". A missing field and an empty one look the same to
// the caller.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  body = utils::TrimSpace(body);
  // An empty prefix matches the first line, and the second condition lets that hold for an empty
  // body too.
  while (!body.empty() || prefix.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = utils::TrimSpace(body.substr(0, nl));
    if (line.substr(0, prefix.size()) == prefix)
      return std::string(utils::TrimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    body = body.substr(nl + 1);
  }
  return {};
}

// Reads the token from wherever "token=" first occurs, and the optional payload from a line of its
// own. "token=ab_1", then a line "ed=QQ", gives the token "ab_1" and the byte 0x41. A payload that
// is present but malformed fails the whole response, token included.
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  body = utils::TrimSpace(body);
  size_t at = body.find("token=");
  if (at == std::string_view::npos) return Error::New("missing token");
  size_t start = at + 6, end = start;
  while (end < body.size() && TokenChar(body[end])) end++;
  if (end == start) return Error::New("empty token");
  AuthorizeResponse r;
  r.token = std::string(body.substr(start, end - start));
  std::string ed = FindAuthorizeField(body, "ed=");
  if (!ed.empty()) {
    auto b = DecodeBase64(ed, true, false);
    if (!b.ok()) return Errorf("decode early authorize payload failed: %w", b.error());
    r.early_payload = std::move(*b);
  }
  return r;
}

}  // namespace torvane::transport::sudoku::httpmask

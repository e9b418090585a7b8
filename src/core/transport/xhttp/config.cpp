/*
 * Turns the XHTTP settings into usable values, and builds and reads the requests and headers both
 * ends exchange. Text settings pass through ParseRange into Range values, and blank ones take
 * defaults in the Config getters, which the client and server halves share so that both look in
 * the same places. On the client, FillStreamRequest and FillPacketRequest lay down headers, then
 * padding, then session id and sequence number, and that order matters. On the server,
 * ExtractMetaFromRequest and ExtractXPaddingFromRequest read the same items back. The one mutable
 * state shared between calls is the random engine behind Range::Rand.
 */
#include "core/transport/xhttp/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>

#include "core/common/encoding/format.h"
#include "core/transport/xhttp/browser_headers.h"

namespace torvane::transport::xhttp {

namespace {

// Strips ASCII white space from both ends. The result is a view into the caller's storage, so it
// must not outlive that storage.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, as the integer reader of the settings reads it.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  // The sign is dropped only for the check that follows. A lone sign leaves no digits and is
  // refused like an empty string.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("parsing %q: invalid syntax", s);
  int64_t v = 0;
  const char* b = s.data();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over. Reading *b is
  // fine even for short input, because the check above has ensured at least one digit.
  if (*b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), v);
  // Only digits are left by now, so a failure here means the number does not fit 64 bits, such as
  // 9223372036854775808.
  if (ec != std::errc() || ptr != s.data() + s.size())
    return Errorf("parsing %q: value out of range", s);
  return v;
}

// Guards the engine returned by Rng(). The engine changes with each draw and has no locking of its
// own, so hold this mutex while using it.
std::mutex rand_mu;
std::mt19937_64& Rng() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Parses a setting and puts its name into the error. With positive set, only the upper end must be
// above zero: "0" is refused, but "0-5" passes and may still draw 0.
Result<Range> Named(std::string_view text, std::string_view def, std::string_view name,
                    bool positive) {
  auto r = ParseRange(text, def);
  if (!r.ok()) return Error::Wrap(Format("invalid %s: %s", name, r.error().Text()), r.error());
  if (positive && r->Max == 0) return Errorf("invalid %s: must be greater than zero", name);
  return r;
}

// Code lengths in bits of the static HPACK Huffman code for '0'..'9', 'A'..'Z', 'a'..'z'.
constexpr uint8_t kDigitBits[10] = {5, 5, 5, 6, 6, 6, 6, 6, 6, 6};
constexpr uint8_t kUpperBits[26] = {6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8};
constexpr uint8_t kLowerBits[26] = {5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6,
                                    6, 5, 6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7};

// Letters and digits take their length from the tables. Any other character counts as 8 bits, so
// lengths are meant for text from the base62 alphabet.
size_t HuffmanBits(char c) {
  if (c >= '0' && c <= '9') return kDigitBits[c - '0'];
  if (c >= 'A' && c <= 'Z') return kUpperBits[c - 'A'];
  if (c >= 'a' && c <= 'z') return kLowerBits[c - 'a'];
  return 8;
}

// Draws n random characters, or returns an empty string when the random source fails, which
// callers must test for.
std::string RandStringFromCharset(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  uint8_t block[256];
  while (out.size() < n) {
    if (RAND_bytes(block, sizeof block) != 1) return {};
    for (uint8_t b : block) {
      // 248 is 4 * 62, so dropping the bytes from 248 up gives each of 62 characters exactly four
      // byte values. An alphabet of another size would need another bound to stay even.
      if (b >= 248) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void SetQuery(std::string& url, std::string_view key, std::string_view value) {
  // url is "scheme://host/path[?query]": the query is replaced as a whole.
  const size_t q = url.find('?');
  // Cutting at the question mark also drops a fragment behind it. Key and value are then appended
  // unescaped, so they must already be fit for a URL.
  if (q != std::string::npos) url.resize(q);
  url += "?";
  url += key;
  url += "=";
  url += value;
}

// The query parameters of a raw query, decoded; a component that does not decode is skipped.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", and parts holding a semicolon are passed over; the rest of
    // the query is still read.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // A part without an equals sign is a key with an empty value: substr with npos takes the whole
    // part as the key.
    size_t eq = part.find('=');
    auto k = httpserver::QueryUnescape(part.substr(0, eq));
    auto v = httpserver::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                    : part.substr(eq + 1));
    if (!k.ok() || !v.ok()) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

std::string QueryOfURL(std::string_view url, std::string_view key, bool& parsed) {
  parsed = false;
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    // A bare path is a URL too.
    if (url.empty() || url.front() != '/') return {};
  }
  // Control characters disqualify the whole text. The cast keeps bytes from 0x80 up from looking
  // negative, and so below 0x20, where char is signed.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  parsed = true;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view raw = url.substr(q + 1);
  const size_t frag = raw.find('#');
  if (frag != std::string_view::npos) raw = raw.substr(0, frag);
  auto all = ParseQuery(raw);
  auto it = all.find(std::string(key));
  return it == all.end() ? std::string() : it->second;
}

// URL-safe base64 without trailing equals signs, so the text fits cookies and headers. Three bytes
// give four characters; one byte left over gives two, and two give three. Four bytes thus become
// six characters.
std::string Base64URL(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// The payload cut into pieces of random lengths drawn from pieces.
std::vector<std::string> Pieces(std::string_view payload, const Range& pieces) {
  std::vector<std::string> out;
  // The payload is encoded as a whole and cut afterwards, so a piece need not decode by itself: a
  // reader has to join the pieces in order first. An empty payload gives no pieces.
  std::string enc = Base64URL(payload);
  std::string_view rest = enc;
  while (!rest.empty()) {
    // At least one character is taken per round; a drawn length of 0 would keep the loop from
    // ending.
    int64_t n = std::max<int64_t>(1, pieces.Rand());
    size_t take = std::min<size_t>(rest.size(), static_cast<size_t>(n));
    out.emplace_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return out;
}

// Chooses where padding goes. Without XPaddingObfsMode the place is fixed: a Referer header
// holding the request's own URL with an x_padding query, which is where ExtractXPaddingFromRequest
// looks first in that mode.
XPaddingConfig RequestPadding(const Config& cfg, int64_t length, std::string raw_url) {
  XPaddingConfig p;
  p.Length = length;
  if (cfg.XPaddingObfsMode) {
    p.Placement = {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, std::move(raw_url)};
    p.Method = cfg.XPaddingMethod;
  } else {
    p.Placement = {"queryInHeader", "x_padding", "Referer", std::move(raw_url)};
    p.Method = "repeat-x";
  }
  return p;
}

Error ApplyPadding(const Config& cfg, ClientRequest& req) {
  auto bytes = cfg.GetNormalizedXPaddingBytes();
  if (!bytes.ok()) return bytes.error();
  // BaseURL() is read at this moment, so the padded URL shows the path as it is before
  // ApplyMetaToRequest appends the session id and sequence number.
  ApplyXPaddingToRequest(req, RequestPadding(cfg, bytes->Rand(), req.BaseURL()));
  return Error();
}

void PlaceOne(ClientRequest& req, std::string_view placement, std::string_view key,
              std::string_view value) {
  // An empty value leaves no trace in the request. FillStreamRequest relies on this when it passes
  // an empty sequence number.
  if (value.empty()) return;
  if (placement == "path") {
    // The slash is added only when missing, so successive calls build segments: "/x/" with "abc"
    // and then "7" becomes "/x/abc/7". The value goes in unescaped.
    if (req.path.empty() || req.path.back() != '/') req.path += "/";
    req.path += value;
  } else if (placement == "query") {
    req.query[std::string(key)] = std::string(value);
  } else if (placement == "cookie") {
    req.cookies.emplace_back(key, value);
  } else if (placement == "header") {
    req.header.Set(CanonicalKey(key), std::string(value));
  }
}

}  // namespace

int64_t Range::Rand() const {
  // A fixed range needs neither lock nor draw. The test also keeps the distribution's precondition
  // that its lower bound is not above its upper one. Both ends can be drawn.
  if (Min >= Max) return Min;
  std::lock_guard lk(rand_mu);
  return std::uniform_int_distribution<int64_t>(Min, Max)(Rng());
}

// Reads "30" as {30, 30} and "100-1000" as {100, 1000}; blank text takes def. Every dash is a
// separator, so "-5" splits into an empty part and "5" and fails on the empty one, while "1-2-3"
// fails for having three parts.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view s = Trim(text);
  if (s.empty()) s = Trim(def);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto n = Atoi(Trim(parts[0]));
    if (!n.ok()) return n.error();
    return Range{*n, *n};
  }
  if (parts.size() == 2) {
    auto a = Atoi(Trim(parts[0]));
    if (!a.ok()) return a.error();
    auto b = Atoi(Trim(parts[1]));
    if (!b.ok()) return b.error();
    // Refusing a reversed range here keeps Min <= Max for users of the result; equal ends are
    // accepted.
    if (*a < 0 || *b < *a) return Errorf("invalid range: %s", text);
    return Range{*a, *b};
  }
  return Errorf("invalid range: %s", text);
}

// Without reuse settings the result is a default ManagerRanges, not an error. A blank field reads
// as "0", and the first bad field ends the parsing.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* reuse) {
  if (!reuse) return ManagerRanges{};
  auto c = Named(reuse->MaxConcurrency, "0", "max-concurrency", false);
  if (!c.ok()) return c.error();
  auto n = Named(reuse->MaxConnections, "0", "max-connections", false);
  if (!n.ok()) return n.error();
  return ManagerRanges{*c, *n};
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* reuse) {
  if (!reuse) return EntryRanges{};
  auto a = Named(reuse->CMaxReuseTimes, "0", "c-max-reuse-times", false);
  if (!a.ok()) return a.error();
  auto b = Named(reuse->HMaxRequestTimes, "0", "h-max-request-times", false);
  if (!b.ok()) return b.error();
  auto c = Named(reuse->HMaxReusableSecs, "0", "h-max-reusable-secs", false);
  if (!c.ok()) return c.error();
  return EntryRanges{*a, *b, *c};
}

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

// A mode set explicitly is returned unchecked. "auto" gives packet-up without reality; with it,
// stream-one, or stream-up when a separate download is configured, since stream-one carries both
// directions in a single request.
std::string Config::EffectiveMode(bool reality) const {
  std::string m = NormalizedMode();
  if (m != "auto") return m;
  if (!reality) return "packet-up";
  return DownloadConfig ? "stream-up" : "stream-one";
}

// The result starts and ends with a slash: "" becomes "/", "a" becomes "/a/". The insertion comes
// first so that back() has a character to read.
std::string Config::NormalizedPath() const {
  std::string p = Path;
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p += '/';
  return p;
}

std::string Config::GetNormalizedUplinkHTTPMethod() const {
  return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}
std::string Config::GetNormalizedSessionPlacement() const {
  return SessionPlacement.empty() ? "path" : SessionPlacement;
}
std::string Config::GetNormalizedSeqPlacement() const {
  return SeqPlacement.empty() ? "path" : SeqPlacement;
}
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

// A configured key wins; otherwise the name follows the placement. For "path" the key stays empty,
// because a path segment is found by position and not by name.
std::string Config::GetNormalizedSessionKey() const {
  if (!SessionKey.empty()) return SessionKey;
  const std::string p = GetNormalizedSessionPlacement();
  if (p == "query" || p == "cookie") return "x_session";
  if (p == "header") return "X-Session";
  return {};
}

std::string Config::GetNormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  const std::string p = GetNormalizedSeqPlacement();
  if (p == "query" || p == "cookie") return "x_seq";
  if (p == "header") return "X-Seq";
  return {};
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Named(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Named(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Named(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Named(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Named(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}

// Piece sizes count base64 characters, not payload bytes, since Pieces cuts the encoded text. A
// configured range is raised to at least 64 at both ends: "10-100" becomes {64, 100} and "10-20"
// becomes {64, 64}. A maximum of 0 selects the defaults, which are smaller for cookies.
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = ParseRange(UplinkChunkSize, "0");
  if (!r.ok()) return Error::Wrap("invalid uplink-chunk-size: " + r.error().Text(), r.error());
  if (r->Max > 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  if (GetNormalizedUplinkDataPlacement() == "cookie") return Range{2048, 3072};
  return Range{3072, 4096};
}

Error CheckUplinkDataPlacement(const Config& cfg) {
  const std::string p = cfg.GetNormalizedUplinkDataPlacement();
  if (p == "body" || p == "auto" || p == "header" || p == "cookie") return Error();
  return Errorf("invalid uplink-data-placement: %s", cfg.UplinkDataPlacement);
}

// ---- padding ----

size_t HuffmanLength(std::string_view text) {
  size_t bits = 0;
  for (char c : text) bits += HuffmanBits(c);
  // Rounds up to whole bytes: "aa" is 10 bits and counts as 2 bytes.
  return (bits + 7) / 8;
}

// Builds random text whose Huffman-coded length, rather than its character count, comes within 2
// bytes of n. Returns an empty string if no random characters could be drawn.
std::string GenerateTokenishPaddingBase62(int64_t n) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The 62 characters average about 6.4 bits, or 0.8 byte, so n / 0.8 starts close to the goal:
  // for n = 100, 125 characters.
  const int64_t start = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(n / 0.8)));
  std::string s = RandStringFromCharset(static_cast<size_t>(start), kAlphabet);
  if (s.empty()) return {};
  bool next_x = true;
  // The rounds are bounded, so a start far from the goal may end outside the tolerance; the text
  // is then returned as it is.
  for (int round = 0; round < 150; ++round) {
    const int64_t h = static_cast<int64_t>(HuffmanLength(s));
    if (std::llabs(h - n) <= 2) break;
    if (h < n) {
      // 'X' and 'Z' both take 8 bits, so each one appended adds exactly one byte to the coded
      // length and cannot jump over the tolerance. Alternating them avoids a long run of one
      // letter.
      s.push_back(next_x ? 'X' : 'Z');
      next_x = !next_x;
    } else {
      // Keeps the last character, since GeneratePadding takes an empty string for a failure.
      if (s.size() <= 1) break;
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t n) {
  if (n <= 0) return {};
  if (method == "tokenish") {
    std::string s = GenerateTokenishPaddingBase62(n);
    if (!s.empty()) return s;
  }
  // Serves every method other than "tokenish" and also its failure. A run of n 'X' is n characters
  // and n Huffman-coded bytes long, so it has the wanted length under either measure in
  // IsPaddingValid.
  return std::string(static_cast<size_t>(n), 'X');
}

bool IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method,
                    const Config* cfg) {
  if (padding.empty()) return false;
  // A max of 0 or less asks for the configured range, or the default one without cfg. If that
  // setting does not parse, the caller's min and max stay in force.
  if (max <= 0) {
    Config def;
    auto r = (cfg ? *cfg : def).GetNormalizedXPaddingBytes();
    if (r.ok()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    const int64_t h = static_cast<int64_t>(HuffmanLength(padding));
    // The 2 bytes of slack match the tolerance at which the generator stops: a range of 100-1000
    // accepts coded lengths from 98 to 1002.
    return h >= std::max<int64_t>(0, min - 2) && h <= max + 2;
  }
  const int64_t len = static_cast<int64_t>(padding.size());
  return len >= min && len <= max;
}

// ---- client requests ----

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that the shift below gives a table index from 0 to 15 for
  // non-ASCII bytes too. "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Parameters come out sorted by key, as the map holds them, not in the order they were set.
std::string EncodeQuery(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// An empty key, or one with a character not allowed in a header name, is returned unchanged.
std::string CanonicalKey(std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) return std::string(key);
  return httpserver::CanonicalHeaderKey(key);
}

std::string ClientRequest::BaseURL() const { return scheme + "://" + host + path; }

// Only the query is escaped here; the path is sent as it stands, so what PlaceOne appends to it
// must already suit a URL.
std::string ClientRequest::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + EncodeQuery(query);
  return t;
}

// Keeps the order in which cookies were added and escapes neither names nor values.
std::string ClientRequest::CookieHeader() const {
  std::string out;
  for (const auto& [k, v] : cookies) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

httpserver::Headers GetRequestHeader(const Config& cfg) {
  // The configured headers, each with its single value, then the browser preset the configured
  // User-Agent names (chrome without one) for a script request. Configured names go under the
  // presets' spelling first, so that a preset replaces a configured client hint rather than
  // sending a second one.
  HeaderSet set;
  // The assignment replaces earlier values, so when two configured names share one spelling, the
  // one visited later is sent.
  for (const auto& [k, v] : cfg.Headers) set[PresetHeaderName(CanonicalKey(k))] = {v};
  TryDefaultHeadersWith(set, "fetch");
  httpserver::Headers h;
  for (const auto& [k, values] : set)
    for (const auto& v : values) h.Add(k, v);
  return h;
}

// The session id must be placed before the sequence number. When both go into the path,
// ExtractMetaFromRequest takes the first segment as the session and the second as the sequence.
void ApplyMetaToRequest(const Config& cfg, ClientRequest& req, std::string_view session_id,
                        std::string_view seq) {
  PlaceOne(req, cfg.GetNormalizedSessionPlacement(), cfg.GetNormalizedSessionKey(), session_id);
  PlaceOne(req, cfg.GetNormalizedSeqPlacement(), cfg.GetNormalizedSeqKey(), seq);
}

void ApplyXPaddingToRequest(ClientRequest& req, const XPaddingConfig& pad) {
  const std::string p = GeneratePadding(pad.Method, pad.Length);
  const auto& pl = pad.Placement;
  if (pl.Placement == "header") {
    req.header.Set(CanonicalKey(pl.Header), p);
  } else if (pl.Placement == "queryInHeader") {
    bool parsed = false;
    // Called only to learn whether RawURL is usable; the value found is ignored. If it is not
    // usable, the request goes out without padding.
    QueryOfURL(pl.RawURL, pl.Key, parsed);
    if (!parsed) return;
    std::string url = pl.RawURL;
    SetQuery(url, pl.Key, p);
    req.header.Set(CanonicalKey(pl.Header), url);
  } else if (pl.Placement == "query") {
    if (!pl.Key.empty() && !p.empty()) req.query[pl.Key] = p;
  } else if (pl.Placement == "cookie") {
    if (!pl.Key.empty() && !p.empty()) req.cookies.emplace_back(pl.Key, p);
  }
}

Error FillStreamRequest(const Config& cfg, ClientRequest& req, std::string_view session_id) {
  // This replaces the whole header set, so it has to come before padding and metadata, which may
  // add headers of their own.
  req.header = GetRequestHeader(cfg);
  if (Error e = ApplyPadding(cfg, req)) return e;
  ApplyMetaToRequest(cfg, req, session_id, "");
  // Set last, so it overrides a Content-Type from the configured headers. A request without a
  // body, such as a download GET, does not get it.
  if (req.has_body && !cfg.NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return Error();
}

// Puts one numbered batch of upload data into the body, cookies or headers. "auto" is sent as a
// body here. On an error req may already be partly filled and should not be sent.
Error FillPacketRequest(const Config& cfg, ClientRequest& req, std::string_view session_id,
                        std::string_view seq, std::string payload) {
  const std::string placement = cfg.GetNormalizedUplinkDataPlacement();
  if (placement == "body" || placement == "auto") {
    req.header = GetRequestHeader(cfg);
    req.has_body = true;
    req.body = std::move(payload);
  } else if (placement == "cookie" || placement == "header") {
    req.has_body = false;
    req.body.clear();
    auto pieces = cfg.GetNormalizedUplinkChunkSize();
    if (!pieces.ok()) return pieces.error();
    req.header = GetRequestHeader(cfg);
    auto parts = Pieces(payload, *pieces);
    // The index in each name records the order: with the key "d", cookies are d_0, d_1 and so on,
    // while headers use a dash, as in d-0.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (placement == "cookie")
        req.cookies.emplace_back(Format("%s_%d", cfg.UplinkDataKey, i), parts[i]);
      else
        req.header.Set(CanonicalKey(Format("%s-%d", cfg.UplinkDataKey, i)), parts[i]);
    }
  } else {
    // Every placement the check accepts was handled above, so this call returns its error here.
    return CheckUplinkDataPlacement(cfg);
  }
  if (Error e = ApplyPadding(cfg, req)) return e;
  ApplyMetaToRequest(cfg, req, session_id, seq);
  return Error();
}

// ---- server requests ----

std::string ServerRequest::Query(std::string_view key) const {
  // Parses the raw query again on each call. An absent key and an empty value both give an empty
  // string.
  auto all = ParseQuery(raw_query);
  auto it = all.find(std::string(key));
  return it == all.end() ? std::string() : it->second;
}

namespace {
// Calls fn(name, value) for every cookie of the request, in order, until it returns true.
template <typename Fn>
void ForCookies(const httpserver::Headers& h, Fn fn) {
  const auto* values = h.Values("Cookie");
  if (!values) return;
  for (const std::string& line : *values) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (fn(Trim(part.substr(0, eq)), value)) return;
    }
  }
}
}  // namespace

// The first cookie of that name wins. An absent cookie looks like an empty one here; HasCookie
// tells them apart.
std::string ServerRequest::Cookie(std::string_view name) const {
  std::string out;
  ForCookies(header, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    out = std::string(v);
    return true;
  });
  return out;
}

bool ServerRequest::HasCookie(std::string_view name) const {
  bool found = false;
  // The lambda stores the comparison and returns it, so the walk stops at the first match and no
  // later cookie can reset found.
  ForCookies(header, [&](std::string_view n, std::string_view) { return found = n == name; });
  return found;
}

Meta ExtractMetaFromRequest(const Config& cfg, const ServerRequest& req, std::string_view prefix) {
  const std::string sp = cfg.GetNormalizedSessionPlacement();
  const std::string qp = cfg.GetNormalizedSeqPlacement();
  const std::string sk = cfg.GetNormalizedSessionKey();
  const std::string qk = cfg.GetNormalizedSeqKey();
  std::vector<std::string_view> segments;
  if (sp == "path" || qp == "path") {
    std::string_view rest = std::string_view(req.path);
    // The prefix is cut off by length without being compared, so the caller must have matched it
    // already. With prefix "/x/", the path "/x/abc/7" leaves the segments "abc" and "7".
    rest = rest.size() >= prefix.size() ? rest.substr(prefix.size()) : std::string_view();
    for (;;) {
      size_t slash = rest.find('/');
      segments.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  auto by = [&](const std::string& placement, const std::string& key) -> std::string {
    if (placement == "query") return req.Query(key);
    if (placement == "cookie") return key.empty() ? std::string() : req.Cookie(key);
    if (placement == "header") return req.header.Get(key);
    return {};
  };
  Meta m;
  // The sequence number is the second segment only when the session id occupies the first; with
  // the session id placed elsewhere it moves up to index 0.
  size_t seq_index = 0;
  if (sp == "path") {
    if (!segments.empty()) m.session_id = std::string(segments[0]);
    seq_index = 1;
  } else {
    m.session_id = by(sp, sk);
  }
  if (qp == "path") {
    // A path too short for a sequence number leaves seq empty, as stream requests do by sending
    // none.
    if (seq_index < segments.size()) m.seq = std::string(segments[seq_index]);
  } else {
    m.seq = by(qp, qk);
  }
  return m;
}

// Returns the padding and a description of where it was found. Without obfs_mode, a missing
// Referer means the request's own query is read; a Referer that is no usable URL falls through to
// the configured places.
std::pair<std::string, std::string> ExtractXPaddingFromRequest(const Config& cfg,
                                                               const ServerRequest& req,
                                                               bool obfs_mode) {
  if (!obfs_mode) {
    if (!req.header.Has("Referer")) return {req.Query("x_padding"), "query, key=x_padding"};
    bool parsed = false;
    std::string v = QueryOfURL(req.header.Get("Referer"), "x_padding", parsed);
    if (parsed) return {v, "queryInHeader=Referer, key=x_padding"};
  }
  const std::string& k = cfg.XPaddingKey;
  const std::string& h = cfg.XPaddingHeader;
  // The configured key is tried in the cookie, then the header, then the query, whatever placement
  // is set. An empty cookie or query value counts as not found, so the search goes on.
  if (!k.empty()) {
    std::string c = req.Cookie(k);
    if (!c.empty()) return {c, "cookie, key=" + k};
  }
  if (!h.empty() && req.header.Has(h)) {
    std::string v = req.header.Get(h);
    if (cfg.XPaddingPlacement == "header") return {v, "header=" + h};
    bool parsed = false;
    std::string q = QueryOfURL(v, k, parsed);
    // A header holding a usable URL ends the search even when the key is not in it: the value is
    // then empty and the request's query is not tried.
    if (parsed) return {q, "queryInHeader=" + h + ", key=" + k};
  }
  if (!k.empty()) {
    std::string q = req.Query(k);
    if (!q.empty()) return {q, "query, key=" + k};
  }
  return {};
}

void WriteResponseHeader(const Config& cfg, httpserver::Headers& out, const ServerRequest& req) {
  const std::string origin = req.header.Get("Origin");
  // The caller's origin is echoed because browsers reject "*" on requests with credentials, which
  // the cookie placements below require.
  out.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (cfg.GetNormalizedSessionPlacement() == "cookie" ||
      cfg.GetNormalizedSeqPlacement() == "cookie" || cfg.XPaddingPlacement == "cookie" ||
      cfg.GetNormalizedUplinkDataPlacement() == "cookie")
    out.Set("Access-Control-Allow-Credentials", "true");
  // A preflight asks which methods and headers it may use; the answer repeats what it asked for,
  // or "*" when it named none.
  if (req.method == "OPTIONS") {
    std::string m = req.header.Get("Access-Control-Request-Method");
    std::string h = req.header.Get("Access-Control-Request-Headers");
    out.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    out.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

// Counterpart of ApplyXPaddingToRequest for replies. A reply has no query of its own, so the
// "query" placement adds nothing.
void ApplyXPaddingToResponse(httpserver::Headers& out, const XPaddingConfig& pad) {
  const std::string p = GeneratePadding(pad.Method, pad.Length);
  const auto& pl = pad.Placement;
  if (pl.Placement == "header") {
    out.Set(CanonicalKey(pl.Header), p);
  } else if (pl.Placement == "queryInHeader") {
    bool parsed = false;
    QueryOfURL(pl.RawURL, pl.Key, parsed);
    if (!parsed) return;
    std::string url = pl.RawURL;
    SetQuery(url, pl.Key, p);
    out.Set(CanonicalKey(pl.Header), url);
  } else if (pl.Placement == "cookie") {
    // Add rather than Set keeps other Set-Cookie lines of the reply.
    if (!pl.Key.empty() && !p.empty()) out.Add("Set-Cookie", pl.Key + "=" + p + "; Path=/");
  }
}

}  // namespace torvane::transport::xhttp

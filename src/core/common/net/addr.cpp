/*
 * Parses, prints, classifies, compares and hashes IP addresses, address-port pairs and prefixes.
 * An address is a byte array in network order with a bit length that tells the family (32 or 128,
 * with other values not produced by the constructors here) and, for IPv6, a zone. Parsers work on
 * views of the input and return errors that quote it; arithmetic and conversion return new values,
 * with an invalid address standing for "no result". The pair and prefix code builds on the address
 * code, while the host-and-port helpers at the end handle plain text and accept names as well.
 */
#include "core/common/net/addr.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace torvane::net {

namespace {

// Address texts in errors are quoted with the usual escapes.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Iterating as unsigned keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // unchanged while 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Quotes the complete input, and with at also the rest of the text from the point where parsing
// stopped.
Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error::New(std::move(text));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted-quad IPv4 into out[0..3]: four decimal fields 0..255 without leading zeros.
// `whole` is the complete input, for error texts.
Error ParseV4Into(std::string_view s, std::string_view whole, uint8_t* out) {
  // Each dot stores the field before it, and the fourth field is stored after the loop because no
  // dot follows it. On an error out may already be partly written, so callers must discard it.
  int field = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused: "0" passes and "01" does not.
      if (digits == 1 && val == 0)
        return ParseAddrError(whole, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digits++;
      // Checked after each digit, so val never exceeds 2559 and cannot overflow however long the
      // input is.
      if (val > 255) return ParseAddrError(whole, "IPv4 field has value >255");
    } else if (c == '.') {
      if (digits == 0)
        return ParseAddrError(whole, "IPv4 field must have at least one digit", s.substr(i));
      if (field == 3) return ParseAddrError(whole, "IPv4 address too long");
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return ParseAddrError(whole, "unexpected character", s.substr(i));
    }
  }
  if (field < 3) return ParseAddrError(whole, "IPv4 address too short");
  if (digits == 0) return ParseAddrError(whole, "IPv4 field must have at least one digit");
  out[3] = static_cast<uint8_t>(val);
  return {};
}

// Fills b from the left, two bytes per field, and remembers where "::" stood; once the text ends,
// the fields after that point move to the right end and the gap is zeroed.
Result<IP> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off first, so everything after the first '%' is taken as it stands and never
  // parsed as address text.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
    if (s.empty()) return ParseAddrError(in, "missing IPv6 address");
  }
  std::array<uint8_t, 16> b{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  // A leading "::" is handled here because the loop expects every pass to start with a digit.
  // Alone, it is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IP::V6(b, zone);
  }
  i = 0;
  while (i < 16) {
    // One hex field of up to four digits.
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) | static_cast<uint32_t>(h);
      off++;
      // A fifth digit is refused even when the value would fit, as in "00001".
      if (off > 4) return ParseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0)
      return ParseAddrError(in, "each colon-separated field must have at least one digit", s);
    // An embedded IPv4 address ends the text.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part must fill bytes 12 to 15 exactly; with it, any earlier
      // position will do as long as four bytes remain.
      if (ellipsis < 0 && i != 12)
        return ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      if (i + 4 > 16)
        return ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      // Parsing restarts at the beginning of the field, since its digits were read above as hex
      // and must now count as decimal.
      if (Error e = ParseV4Into(s, in, &b[i]); e) return e;
      s = {};
      i += 4;
      break;
    }
    b[i] = static_cast<uint8_t>(acc >> 8);
    b[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (i == 16) return ParseAddrError(in, "IPv6 address too long", s);
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    // A single trailing colon is an error, while "1::" passes because two colons are still left at
    // this point.
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      ellipsis = static_cast<int>(i);
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return ParseAddrError(in, "IPv6 address too long", s);
  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    size_t n = 16 - i;
    // Copies from the end backwards, because source and target can overlap. For "2001:db8::1", i
    // is 6, ellipsis 4 and n 10: bytes 4 and 5 move to 14 and 15, and bytes 4 to 13 are then
    // zeroed.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; j--) b[j + n] = b[j];
    for (size_t j = ellipsis; j < ellipsis + n; j++) b[j] = 0;
  } else if (ellipsis >= 0) {
    // Eight written fields leave nothing for "::" to stand for, so "1::2:3:4:5:6:7:8" is refused.
    return ParseAddrError(in, "the :: must expand to at least one field of zeros");
  }
  return IP::V6(b, zone);
}

// Digits come out lowest first and are appended in reverse; the do-while makes 0 print as "0". The
// buffer holds eight digits, enough for the octets, ports and prefix lengths passed here.
void AppendDecimal(std::string& out, unsigned v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) out += '.';
    AppendDecimal(out, b[i]);
  }
}

void AppendHex16(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 15;
    // Skips leading zeros but forces the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five characters bound the value to 99999, so it cannot overflow before the range check.
  // Leading zeros are accepted: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// ---- IP ----

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  ip.bits_ = 32;
  return ip;
}

IP IP::V4(std::span<const uint8_t, 4> b) { return V4(b[0], b[1], b[2], b[3]); }

IP IP::V6(std::span<const uint8_t, 16> b, std::string_view zone) {
  IP ip;
  std::copy(b.begin(), b.end(), ip.b_.begin());
  ip.bits_ = 128;
  ip.zone_ = std::string(zone);
  return ip;
}

// The length alone selects the family; any length other than 4 or 16 gives an invalid address.
IP IP::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return V4(std::span<const uint8_t, 4>(b.data(), 4));
  if (b.size() == 16) return V6(std::span<const uint8_t, 16>(b.data(), 16));
  return IP();
}

Result<IP> IP::Parse(std::string_view text) {
  if (text.empty()) return ParseAddrError(text, "unable to parse IP");
  for (char c : text) {
    if (c == '.') {
      IP ip;
      if (Error e = ParseV4Into(text, text, ip.b_.data()); e) return e;
      ip.bits_ = 32;
      return ip;
    }
    if (c == ':') return ParseV6(text);
    if (c == '%') return ParseAddrError(text, "missing IPv6 address");
  }
  return ParseAddrError(text, "unable to parse IP");
}

IP IP::IPv4Unspecified() { return V4(0, 0, 0, 0); }
IP IP::IPv6Unspecified() {
  std::array<uint8_t, 16> z{};
  return V6(z);
}

bool IP::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; i++)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

// The result is a plain IPv4 address, so a zone on the mapped form is lost. Other addresses come
// back unchanged.
IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

IP IP::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  IP ip = *this;
  ip.zone_ = std::string(zone);
  return ip;
}

std::array<uint8_t, 4> IP::As4() const {
  if (Is4()) return {b_[0], b_[1], b_[2], b_[3]};
  if (Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

std::array<uint8_t, 16> IP::As16() const {
  if (Is4()) return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b_[0], b_[1], b_[2], b_[3]};
  return b_;
}

// A view into this object: it must not outlive the address. It is empty for an invalid one.
std::span<const uint8_t> IP::Bytes() const { return {b_.data(), static_cast<size_t>(bits_ / 8)}; }

// The classification tests treat an IPv4-mapped address as the IPv4 address it carries.
bool IP::IsUnspecified() const {
  // Needed because all_of over the empty range of an invalid address would return true.
  if (!IsValid()) return false;
  return std::all_of(b_.begin(), b_.begin() + bits_ / 8, [](uint8_t v) { return v == 0; });
}

bool IP::IsLoopback() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; i++)
      if (ip.b_[i]) return false;
    return ip.b_[15] == 1;
  }
  return false;
}

bool IP::IsPrivate() const {
  IP ip = Unmap();
  if (ip.Is4())
    return ip.b_[0] == 10 || (ip.b_[0] == 172 && (ip.b_[1] & 0xf0) == 16) ||
           (ip.b_[0] == 192 && ip.b_[1] == 168);
  // Masking the lowest bit accepts both fc and fd as first byte, the fc00::/7 range.
  if (ip.Is6()) return (ip.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool IP::IsMulticast() const {
  IP ip = Unmap();
  if (ip.Is4()) return (ip.b_[0] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.b_[0] == 0xff;
  return false;
}

bool IP::IsLinkLocalUnicast() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 169 && ip.b_[1] == 254;
  // The top ten bits must match fe80::/10, so the second byte may run from 0x80 to 0xbf.
  if (ip.Is6()) return ip.b_[0] == 0xfe && (ip.b_[1] & 0xc0) == 0x80;
  return false;
}

bool IP::IsLinkLocalMulticast() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 224 && ip.b_[1] == 0 && ip.b_[2] == 0;
  // Only the scope nibble is compared and the flag nibble is ignored, so ff02:: and ff12:: both
  // match.
  if (ip.Is6()) return ip.b_[0] == 0xff && (ip.b_[1] & 0x0f) == 0x02;
  return false;
}

bool IP::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IP ip = Unmap();
  // Broadcast is tested by itself because the multicast test covers only first bytes 224 to 239.
  if (ip.Is4() && ip.b_[0] == 255 && ip.b_[1] == 255 && ip.b_[2] == 255 && ip.b_[3] == 255)
    return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IP IP::Next() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  for (int i = bits_ / 8 - 1; i >= 0; i--) {
    if (++ip.b_[i] != 0) return ip;
  }
  return IP();
}

IP IP::Prev() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  for (int i = bits_ / 8 - 1; i >= 0; i--) {
    if (ip.b_[i]-- != 0) return ip;
  }
  return IP();
}

std::string IP::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    AppendV4(out, b_.data());
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, b_.data() + 12);
  } else {
    // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
    int best = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
      if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
        int start = g;
        while (g < 8 && b_[2 * g] == 0 && b_[2 * g + 1] == 0) g++;
        if (g - start > bestLen && g - start >= 2) {
          best = start;
          bestLen = g - start;
        }
      } else {
        g++;
      }
    }
    for (int g = 0; g < 8; g++) {
      if (g == best) {
        out += "::";
        // The loop's own increment adds the last step. For 2001:db8::1 the run starts at group 2
        // with length 5, so g goes to 6 and then to 7, the final group.
        g += bestLen - 1;
        continue;
      }
      // No separator is added at the start or directly after "::", which already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      AppendHex16(out, static_cast<unsigned>(b_[2 * g]) << 8 | b_[2 * g + 1]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering IP::operator<=>(const IP& o) const {
  // Orders by family first, invalid before IPv4 before IPv6, then by bytes, which in network order
  // is numeric order, and last by zone.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (int c = std::memcmp(b_.data(), o.b_.data(), b_.size()); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return zone_ <=> o.zone_;
}

// ---- AddrPort ----

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon splits off the port, so "::1:80" yields host "::1" and is refused below for
  // lacking brackets, as it could also be read as an address alone.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Error::New("invalid ip:port " + Quote(text) + ", not an ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']')
      return Error::New("invalid ip:port " + Quote(text) + ", missing ']'");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  auto p = ParsePort(port);
  if (!p) return Error::New("invalid port " + Quote(port) + " parsing " + Quote(text));
  auto ip = IP::Parse(host);
  if (!ip) return ip.error();
  if (ip->Is4() && bracketed)
    return Error::New("invalid ip:port " + Quote(text) +
                      ", square brackets can only be used with IPv6 addresses");
  if (ip->Is6() && !bracketed)
    return Error::New("invalid ip:port " + Quote(text) +
                      ", square brackets are required for IPv6 addresses");
  return AddrPort(std::move(*ip), *p);
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  std::string out;
  if (ip_.Is4()) {
    out = ip_.String();
  } else {
    out = "[" + ip_.String() + "]";
  }
  out += ':';
  AppendDecimal(out, port_);
  return out;
}

// ---- Prefix ----

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto err = [&](std::string_view msg) {
    return Error::New("netip.ParsePrefix(" + Quote(text) + "): " + std::string(msg));
  };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return err("no '/'");
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return err(ip.error().Text());
  if (!ip->Zone().empty()) return err("IPv6 zones cannot be present in a prefix");
  std::string_view bits = text.substr(slash + 1);
  int n = 0;
  // At most three digits and no leading zero: "/0" passes, "/08" does not. This also keeps n
  // within 999.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0'))
    return err("bad bits after slash: " + Quote(bits));
  for (char c : bits) {
    if (c < '0' || c > '9') return err("bad bits after slash: " + Quote(bits));
    n = n * 10 + (c - '0');
  }
  if (n > ip->BitLen()) return err("prefix length out of range");
  return Prefix(std::move(*ip), n);
}

bool Prefix::Contains(const IP& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != ip_.BitLen()) return false;
  auto a = ip_.Bytes();
  auto b = ip.Bytes();
  int full = bits_ / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits_ % 8;
  // Returning here also keeps the access below in bounds: for an IPv4 /32, full is 4, one past the
  // last byte.
  if (rest == 0) return true;
  // For a /12, full is 1 and rest is 4, so the mask is 0xf0 and only the upper half of the second
  // byte is compared.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b{};
  auto src = ip_.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < ip_.BitLen() / 8; i++) {
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  IP masked = ip_.Is4() ? IP::V4(std::span<const uint8_t, 4>(b.data(), 4)) : IP::V6(b);
  return Prefix(std::move(masked), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = ip_.String();
  out += '/';
  AppendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

// ---- host and port texts ----

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' may appear from j on, no ']' from k on
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The character after ']' picks the message: "[::1]:80:90" has too many colons, while
    // "[::1]80" has no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    // The scans below start past the brackets already accepted, so only an extra one is reported,
    // such as the second in "[[::1]:80".
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

// Brackets any host that contains a colon, so SplitHostPort can take the result apart again. The
// host must come without brackets, or they would be doubled.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]:";
  } else {
    out = host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace torvane::net

size_t std::hash<torvane::net::IP>::operator()(const torvane::net::IP& ip) const noexcept {
  // FNV-1a over the family, the bytes and the zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  // Mixes the same three parts that the ordering compares. The family byte separates addresses
  // whose remaining input could otherwise coincide.
  mix(static_cast<uint8_t>(ip.BitLen()));
  for (uint8_t v : ip.Bytes()) mix(v);
  for (char c : ip.Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

size_t std::hash<torvane::net::AddrPort>::operator()(
    const torvane::net::AddrPort& ap) const noexcept {
  size_t h = std::hash<torvane::net::IP>()(ap.Addr());
  // Multiplying spreads the 16 port bits over the whole word, so pairs on one address that differ
  // only in port do not differ merely in the low bits.
  return h ^ (static_cast<size_t>(ap.Port()) * 0x9e3779b97f4a7c15ull);
}

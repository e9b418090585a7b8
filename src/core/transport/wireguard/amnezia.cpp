/*
 * Turns configuration text into an AmneziaConfig and back, and builds the bytes of signature
 * packets. SetAmneziaKey takes one key at a time and refuses malformed values; Check then tests
 * the rules that span several fields, so it belongs after the last key. ParseSignaturePacket turns
 * a template into tags once, and ExpandSignaturePacket makes a fresh packet from those tags on
 * each call. AmneziaIpcGet writes the settings in the form SetAmneziaKey reads.
 */
#include "core/transport/wireguard/amnezia.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/transport/wireguard/crypto.h"

namespace torvane::transport::wireguard {

namespace {

// Message sizes of the kinds 1 to 4 (a transport message at its shortest).
constexpr size_t kSizes[4] = {148, 92, 64, 32};
constexpr int kMaxJunk = 65535 - 28;
constexpr size_t kMaxSignature = 65535 - 28;

// Accepts plain decimal digits only, so signs and spaces are refused, and leaves out untouched on
// failure. The limit is tested after each digit: with a max of 128, "1290" is refused at 129.
bool ParseNumber(std::string_view s, int64_t max, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

// A single value becomes a range of one: "5" gives 5 to 5 and "5-9" gives 5 to 9. The first dash
// splits, so "1-2-3" fails on its second half, as do an empty side and a reversed range.
Result<HeaderRange> ParseRange(std::string_view s) {
  int64_t lo = 0, hi = 0;
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseNumber(s, 0xffffffffLL, lo)) return Error::New("invalid header value");
    hi = lo;
  } else if (!ParseNumber(s.substr(0, dash), 0xffffffffLL, lo) ||
             !ParseNumber(s.substr(dash + 1), 0xffffffffLL, hi) || hi < lo) {
    return Error::New("invalid header range");
  }
  return HeaderRange{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Tags must follow one another directly, since even a space between them is an error. Empty text
// yields an empty packet, which the rest of the code treats as unset. As an example of the length
// count, "<b 0x0aff><r 10><t>" adds 2, 10 and 4 for a total of 16.
Result<SignaturePacket> ParseSignaturePacket(std::string_view text) {
  SignaturePacket out;
  size_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') return Error::New("signature packet: '<' expected");
    size_t end = text.find('>', i);
    if (end == std::string_view::npos) return Error::New("signature packet: unclosed tag");
    std::string_view tag = text.substr(i + 1, end - i - 1);
    i = end + 1;
    size_t sp = tag.find(' ');
    // Without a space sp is npos, and the name is then the whole tag.
    std::string_view name = tag.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : tag.substr(sp + 1);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
    SignatureTag t;
    if (name == "b") {
      if (!arg.starts_with("0x") && !arg.starts_with("0X"))
        return Error::New("signature packet: <b> takes 0x and hex digits");
      arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2) return Error::New("signature packet: odd hex in <b>");
      for (size_t k = 0; k < arg.size(); k += 2) {
        int hi = Nibble(arg[k]), lo = Nibble(arg[k + 1]);
        if (hi < 0 || lo < 0) return Error::New("signature packet: bad hex in <b>");
        t.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      t.kind = SignatureTag::kBytes;
      total += t.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      int64_t n = 0;
      if (!ParseNumber(arg, static_cast<int64_t>(kMaxSignature), n) || n == 0)
        return Errorf("signature packet: <%s> takes a length", name);
      t.kind = name == "r"    ? SignatureTag::kRandom
               : name == "rc" ? SignatureTag::kRandomChars
                              : SignatureTag::kRandomDigits;
      t.size = static_cast<size_t>(n);
      total += t.size;
    } else if (name == "t" || name == "c") {
      if (!arg.empty()) return Errorf("signature packet: <%s> takes nothing", name);
      t.kind = name == "t" ? SignatureTag::kTimestamp : SignatureTag::kCounter;
      // Both kinds expand to one 32-bit number.
      total += 4;
    } else {
      return Errorf("signature packet: unknown tag <%s>", name);
    }
    // Tested after each tag, so the total that ExpandSignaturePacket has to produce is bounded
    // before the tag is stored.
    if (total > kMaxSignature) return Error::New("signature packet: too long");
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<uint8_t> ExpandSignaturePacket(const SignaturePacket& p, uint32_t counter,
                                           uint32_t unix_seconds) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  // Appends the number with its highest byte first: 258 becomes 00 00 01 02.
  auto u32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const SignatureTag& t : p) {
    switch (t.kind) {
      case SignatureTag::kBytes: out.insert(out.end(), t.bytes.begin(), t.bytes.end()); break;
      case SignatureTag::kRandom: {
        // The vector grows first, and only its new tail is filled, which leaves the bytes of
        // earlier tags alone.
        size_t at = out.size();
        out.resize(at + t.size);
        RandomBytes(std::span(out).subspan(at));
        break;
      }
      case SignatureTag::kRandomChars:
        for (size_t i = 0; i < t.size; ++i) out.push_back(kLetters[RandomU32() % kLetters.size()]);
        break;
      case SignatureTag::kRandomDigits:
        for (size_t i = 0; i < t.size; ++i)
          out.push_back(static_cast<uint8_t>('0' + RandomU32() % 10));
        break;
      case SignatureTag::kTimestamp: u32(unix_seconds); break;
      case SignatureTag::kCounter: u32(counter); break;
    }
  }
  return out;
}

// Jmin and Jmax do not count by themselves, because they matter only with a junk count. The header
// defaults are 1 to 4, so kind k + 1 has to map to exactly itself to pass as plain.
bool AmneziaConfig::Shaped() const {
  if (Jc > 0) return true;
  for (int s : S)
    if (s) return true;
  for (size_t k = 0; k < 4; ++k)
    if (H[k].Lo != k + 1 || H[k].Hi != k + 1) return true;
  for (const auto& sig : ISig)
    if (!sig.empty()) return true;
  return false;
}

Error AmneziaConfig::Check() const {
  if (Jmin > Jmax) return Error::New("jmin is above jmax");
  if (Jc > 0 && Jmax == 0) return Error::New("jc junk packets need a jmax");
  // Two closed ranges meet when each starts no later than the other ends. Setting h1 to 2 alone is
  // refused, because h2 still has its default of 2.
  for (size_t a = 0; a < 4; ++a)
    for (size_t b = a + 1; b < 4; ++b)
      if (H[a].Lo <= H[b].Hi && H[b].Lo <= H[a].Hi)
        return Errorf("h%d and h%d overlap", a + 1, b + 1);
  // Two handshake kinds whose prefixed sizes meet must not be told apart by length alone: the
  // header ranges above already keep them apart.
  for (size_t k = 0; k < 4; ++k)
    if (kSizes[k] + static_cast<size_t>(S[k]) > 65535) return Errorf("s%d is too long", k + 1);
  return {};
}

// The result has three outcomes: true when the key was stored, false when the key is unknown and
// the caller may try it elsewhere, and an error when the key is known but its value is bad. A
// refused value leaves the configuration as it was.
Result<bool> SetAmneziaKey(AmneziaConfig& c, std::string_view key, std::string_view value) {
  auto small = [&](int max, int& out) -> Result<bool> {
    int64_t v = 0;
    if (!ParseNumber(value, max, v)) return Errorf("invalid value for %s", key);
    out = static_cast<int>(v);
    return true;
  };
  if (key == "jc") return small(128, c.Jc);
  if (key == "jmin") return small(kMaxJunk, c.Jmin);
  if (key == "jmax") return small(kMaxJunk, c.Jmax);
  // The digit in the key selects the slot, so "s1" is index 0. The cap leaves room for the largest
  // entry of kSizes: 65387 + 148 is exactly 65535.
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4')
    return small(65535 - 148, c.S[key[1] - '1']);
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseRange(value);
    if (!r.ok()) return Errorf("invalid value for %s: %w", key, r.error());
    c.H[key[1] - '1'] = *r;
    return true;
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto sig = ParseSignaturePacket(value);
    if (!sig.ok()) return Errorf("invalid value for %s: %w", key, sig.error());
    // The text is kept for AmneziaIpcGet and the parsed form for Shaped, so the two must change
    // together. An empty value clears both.
    c.I[key[1] - '1'] = std::string(value);
    c.ISig[key[1] - '1'] = std::move(*sig);
    return true;
  }
  if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') {
    c.J[key[1] - '1'] = std::string(value);
    return true;
  }
  if (key == "itime") {
    int64_t v = 0;
    if (!ParseNumber(value, INT64_MAX / 10, v)) return Errorf("invalid value for %s", key);
    c.Itime = v;
    return true;
  }
  return false;
}

std::string AmneziaIpcGet(const AmneziaConfig& c) {
  std::string out;
  if (c.Jc) out += Format("jc=%d\n", c.Jc);
  if (c.Jmin) out += Format("jmin=%d\n", c.Jmin);
  if (c.Jmax) out += Format("jmax=%d\n", c.Jmax);
  for (size_t k = 0; k < 4; ++k)
    if (c.S[k]) out += Format("s%d=%d\n", k + 1, c.S[k]);
  for (size_t k = 0; k < 4; ++k) {
    // A range still at its default is left out, while one holding a single other value is written
    // without a dash.
    if (c.H[k].Lo == k + 1 && c.H[k].Hi == k + 1) continue;
    if (c.H[k].Lo == c.H[k].Hi) {
      out += Format("h%d=%d\n", k + 1, c.H[k].Lo);
    } else {
      out += Format("h%d=%d-%d\n", k + 1, c.H[k].Lo, c.H[k].Hi);
    }
  }
  for (size_t k = 0; k < 5; ++k)
    if (!c.I[k].empty()) out += Format("i%d=%s\n", k + 1, c.I[k]);
  return out;
}

}  // namespace torvane::transport::wireguard

/*
 * Turns the text of a padding scheme into record sizes. NewPaddingFactory splits the text into a
 * map, reads the stop count and stores the text's MD5 digest. GenerateRecordPayloadSizes later
 * looks up one packet's line and draws a size for each range in it. A new scheme reaches a
 * PaddingCell only after it has parsed, so sessions sharing the cell keep the old one until then.
 */
#include "core/transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>

namespace torvane::transport::anytls {

// A server compares digests of this text and pushes its own scheme when they differ, so changing
// even one byte matters.
const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// A decimal integer with an optional sign, the whole text; false otherwise.
bool ParseInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Uniform in [lo, hi) from the cryptographic source.
int64_t Draw(int64_t lo, int64_t hi) {
  // hi must be greater than lo, because a zero span would divide by zero below.
  const uint64_t span = static_cast<uint64_t>(hi - lo);
  // Values from limit up are drawn again, so that each remainder is equally likely. For a span of
  // 500 the maximum leaves 115, and what lies below limit is a whole number of 500s.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % span;
  uint64_t x;
  do {
    RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x);
  } while (x >= limit);
  return lo + static_cast<int64_t>(x % span);
}

}  // namespace

std::string ToBytes(const StringMap& m) {
  std::string out;
  // The map is sorted by key, so equal maps give equal text.
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (size_t eq = line.find('='); eq != std::string_view::npos)
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    // Tested after the line is handled, so a last line without a line feed still counts.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return m;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(uint32_t index) const {
  std::vector<int> out;
  // Keys are compared as text: a line "02=5-5" is not found for index 2.
  auto it = scheme.find(std::to_string(index));
  if (it == scheme.end()) return out;
  std::string_view items = it->second;
  size_t start = 0;
  for (;;) {
    size_t comma = items.find(',', start);
    std::string_view item = items.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item == "c") {
      out.push_back(kCheckMark);
    } else if (size_t dash = item.find('-'); dash != std::string_view::npos &&
                                             item.find('-', dash + 1) == std::string_view::npos) {
      // Only items with exactly one dash get here. Others, such as "7" or "1-2-3", are dropped
      // without failing the line.
      int64_t a = 0, b = 0;
      if (ParseInt(item.substr(0, dash), a) && ParseInt(item.substr(dash + 1), b)) {
        int64_t lo = std::min(a, b), hi = std::max(a, b);
        // Zero and negative bounds add nothing, so no size can be mistaken for the check mark.
        if (lo >= 1) {
          // Equal bounds skip Draw, which cannot take an empty range.
          int64_t size = lo == hi ? lo : Draw(lo, hi);
          out.push_back(static_cast<int>(std::min<int64_t>(size, 65535)));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

PaddingFactoryPtr NewPaddingFactory(std::string raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->scheme = StringMapFromBytes(raw);
  if (f->scheme.empty()) return nullptr;
  int64_t stop = 0;
  auto it = f->scheme.find("stop");
  // A missing "stop" becomes empty text, which ParseInt refuses.
  if (!ParseInt(it == f->scheme.end() ? std::string_view() : std::string_view(it->second), stop))
    return nullptr;
  f->Stop = static_cast<uint32_t>(stop);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    f->Md5 += kHex[md[i] >> 4];
    f->Md5 += kHex[md[i] & 15];
  }
  // Moved last, since the map and the digest are both made from raw.
  f->RawScheme = std::move(raw);
  return f;
}

bool UpdatePaddingScheme(std::string raw, PaddingCell& target) {
  auto f = NewPaddingFactory(std::move(raw));
  if (!f) return false;
  // Callers still holding the old factory keep it alive through their own pointer.
  target.Store(std::move(f));
  return true;
}

PaddingCellPtr NewDefaultPaddingCell() {
  auto cell = std::make_shared<PaddingCell>();
  UpdatePaddingScheme(std::string(kDefaultPaddingScheme), *cell);
  return cell;
}

}  // namespace torvane::transport::anytls

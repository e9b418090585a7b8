/*
 * Turns the usage header into four numbers and back into JSON. The text is normalised once, cut at
 * semicolons, and each value is read as an integer first and as a real number second; a bad part
 * is logged and skipped while the others still count.
 */
#include "core/adapter/provider/subscription_info.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/common/encoding/format.h"
#include "core/log/log.h"

namespace torvane::adapter::provider {

Json SubscriptionInfo::ToJson() const {
  Json j = Json::object();
  j["Upload"] = Upload;
  j["Download"] = Download;
  j["Total"] = Total;
  j["Expire"] = Expire;
  return j;
}

Result<int64_t> ParseSubscriptionValue(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus sign but not a plus sign; the header may carry either.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  int64_t whole = 0;
  // Whole numbers take this path to stay exact, as a double loses digits above 2^53. For "12.9" it
  // stops at the dot, so ip is not the end and the real-number reading takes over.
  auto [ip, iec] = std::from_chars(digits.data(), end, whole);
  if (iec == std::errc() && ip == end) return whole;
  double real = 0;
  auto [fp, fec] = std::from_chars(digits.data(), end, real, std::chars_format::general);
  if (!digits.empty() && fp == end &&
      (fec == std::errc() || fec == std::errc::result_out_of_range)) {
    if (std::isnan(real)) return int64_t{0};
    // As a double this constant rounds up to 2^63, one more than int64_t holds, so the comparison
    // must include equality; casting 2^63 would be undefined.
    constexpr double kMax = 9223372036854775807.0;
    if (real >= kMax) return std::numeric_limits<int64_t>::max();
    if (real <= -kMax) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(real));
  }
  return Errorf("failed to parse value '%s'", text);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    clean.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  SubscriptionInfo info;
  std::string_view rest = clean;
  for (;;) {
    const size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      auto value = ParseSubscriptionValue(part.substr(eq + 1));
      // The value is parsed before the key is looked at, so an unknown key with a bad value logs a
      // warning too.
      if (!value.ok()) {
        log::Warnln("[Provider] get subscription-userinfo: %s", value.error());
      } else if (key == "upload") {
        info.Upload = *value;
      } else if (key == "download") {
        info.Download = *value;
      } else if (key == "total") {
        info.Total = *value;
      } else if (key == "expire") {
        info.Expire = *value;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

}  // namespace torvane::adapter::provider

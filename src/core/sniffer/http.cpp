#include "core/sniffer/http.h"

#include <array>
#include <string_view>

#include "core/common/net/addr.h"

namespace torvane::sniffer {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Accepts data that begins with a method of the table, in any letter case. Data shorter than a
// method is answered with ErrNoClue as soon as that method is reached.
Error BeginWithHTTPMethod(std::string_view data) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  for (std::string_view method : kMethods) {
    if (data.size() < method.size()) return ErrNoClue;
    bool same = true;
    for (size_t i = 0; i < method.size() && same; ++i) same = Lower(data[i]) == method[i];
    if (same) return Error();
  }
  return ErrNotHTTPMethod;
}

// A Host value without a port: an address literal, bracketed or not, is no name; anything else
// is answered unchanged.
Result<std::string> ParseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      IsIPLiteral(host.substr(1, host.size() - 2)))
    return ErrHostIsIP;
  if (IsIPLiteral(host)) return ErrHostIsIP;
  return std::string(host);
}

Result<std::string> HostValue(std::string_view value) {
  auto split = net::SplitHostPort(value);
  if (split.ok()) {
    if (IsIPLiteral(split->first)) return ErrHostIsIP;
    return std::move(split->first);
  }
  if (split.error().Text().find("missing port") != std::string::npos) return ParseHost(value);
  return split.error();
}

}  // namespace

Result<std::string> SniffHTTP(std::span<const uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Error err = BeginWithHTTPMethod(data)) return err;

  size_t at = data.find('\n');  // the request line is not looked at
  while (at != std::string_view::npos) {
    const size_t begin = at + 1;
    at = data.find('\n', begin);
    const std::string_view line =
        data.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    if (line.empty()) break;  // the end of the header (a lone carriage return is not empty)
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (LowerAscii(line.substr(0, colon)) != "host") continue;
    return HostValue(LowerAscii(TrimSpace(line.substr(colon + 1))));
  }
  return ErrNoClue;
}

}  // namespace torvane::sniffer

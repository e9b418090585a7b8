#include "core/common/net/hostname.h"

#include <charconv>

#include "core/common/encoding/format.h"

namespace torvane::net {

const Error ErrInvalidHostName = Error::Sentinel("invalid host name");

namespace {

constexpr size_t kQuotedMax = 256;

// Brackets belong around an IPv6 literal in "host:port" text, never inside a name: "[]" as a
// name joins into "[]:80", which splits back into an empty host.
bool Refused(unsigned char c) { return c < 0x20 || c == 0x7f || c == ' ' || c == '[' || c == ']'; }

}  // namespace

Error CheckHostName(std::string_view host) {
  bool bad = host.empty() || host == "." || host.front() == '.' ||
             host.find("..") != std::string_view::npos;
  for (size_t i = 0; !bad && i < host.size(); ++i)
    bad = Refused(static_cast<unsigned char>(host[i]));
  if (!bad) return {};
  if (host.size() > kQuotedMax)
    return Errorf("%w %q…", ErrInvalidHostName, host.substr(0, kQuotedMax));
  return Errorf("%w %q", ErrInvalidHostName, host);
}

bool IsValidPortText(std::string_view text) {
  unsigned port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && text.front() != '+' && ec == std::errc() && ptr == end &&
         IsValidPort(port);
}

}  // namespace torvane::net

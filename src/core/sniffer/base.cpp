#include "core/sniffer/base.h"

#include <charconv>
#include <string_view>

#include "core/common/net/addr.h"

namespace torvane::sniffer {

const Error ErrNoClue = Error::Sentinel("not enough information for making a decision");
const Error ErrNotTLS = Error::Sentinel("not TLS header");
const Error ErrNotClientHello = Error::Sentinel("not client hello");
const Error ErrNotHTTPMethod = Error::Sentinel("not an HTTP method");
const Error ErrHostIsIP = Error::Sentinel("host is ip");
const Error ErrNotQUIC = Error::Sentinel("not QUIC");
const Error ErrNotQUICInitial = Error::Sentinel("not QUIC initial packet");
const Error ErrUnsupported = Error::Sentinel("unsupported sniffer");

namespace {

constexpr std::string_view kNeedAtLeast = ", need at least length: ";

// The length of e itself when e is a NeedAtLeastData answer: its text is its cause's text, the
// marker and the decimal length, and nothing else.
size_t OwnLength(const Error& e) {
  const Error cause = e.Unwrap();
  if (!cause) return 0;
  std::string_view text = e.Text();
  const std::string& head = cause.Text();
  if (text.size() <= head.size() + kNeedAtLeast.size() || text.substr(0, head.size()) != head)
    return 0;
  text.remove_prefix(head.size());
  if (text.substr(0, kNeedAtLeast.size()) != kNeedAtLeast) return 0;
  text.remove_prefix(kNeedAtLeast.size());
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace

Error NeedAtLeastData(size_t length, Error err) {
  std::string text = err.Text();
  text += kNeedAtLeast;
  text += std::to_string(length);
  return Error::Wrap(std::move(text), std::move(err));
}

size_t NeedAtLeastLength(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (size_t n = OwnLength(e)) return n;
  }
  return 0;
}

bool IsIPLiteral(std::string_view s) {
  // Before a zone an address holds only hex digits, dots and colons: any other character makes
  // a name, told apart here without the parser building its error for every sniffed name.
  const std::string_view addr = s.substr(0, s.find('%'));
  for (char c : addr) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  return net::IP::Parse(s).ok();
}

Result<std::string> BaseSniffer::SniffData(std::span<const uint8_t>) { return Error::New("TODO"); }

}  // namespace torvane::sniffer

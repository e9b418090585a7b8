/*
 * Turns the text of a server's push message into a PushReply. Text is stripped of trailing NULs,
 * split at commas, then each option is cut into whitespace-separated fields and matched on its
 * first one. ParsePushReply does this for a single message and then requires an address; a reply
 * sent in parts instead goes through ParsePushOptions once per part into the same PushReply, with
 * CheckPushReply after the last. A malformed address or peer id ends the parse with an error,
 * while a malformed route or DNS server is skipped.
 */
#include "core/transport/openvpn/push.h"

#include <charconv>

#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"

namespace torvane::transport::openvpn {

namespace {

std::string_view WithoutTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The fields are views into s, so they are valid only while the string behind s lives. Runs of
// whitespace count as one separator, so no field is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  const char* ws = " \t\n\r\v\f";
  size_t i = 0;
  while ((i = s.find_first_not_of(ws, i)) != std::string_view::npos) {
    size_t j = s.find_first_of(ws, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts 0 to 16777215 (0xFFFFFF). The range is tested before the syntax, so 16777216 reports
// "out of range", while "3x" stops at the x and reports "invalid syntax".
Result<uint32_t> ParsePeerID(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > 0xFFFFFF))
    return Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  return static_cast<uint32_t>(v);
}

}  // namespace

int IPv4MaskSize(const net::IP& mask) {
  auto b = mask.Unmap().As4();
  uint32_t m = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  int ones = 0;
  bool zero = false;
  for (int i = 31; i >= 0; --i) {
    if (m >> i & 1) {
      if (zero) return -1;
      ++ones;
    } else {
      zero = true;
    }
  }
  return ones;
}

Result<net::Prefix> ParseIPv4Ifconfig(std::string_view address, std::string_view mask) {
  auto a = net::IP::Parse(address);
  if (!a.ok()) return Errorf("parse pushed ipv4 address %q: %w", address, a.error());
  auto m = net::IP::Parse(mask);
  if (!m.ok()) return Errorf("parse pushed ipv4 mask %q: %w", mask, m.error());
  if (!a->Unmap().Is4() || !m->Unmap().Is4())
    return Error::New("openvpn ifconfig requires ipv4 address and mask");
  // net30 pushes the peer's address in place of a mask: the address alone, as /32.
  int bits = IPv4MaskSize(*m);
  return net::Prefix(a->Unmap(), bits < 0 ? 32 : bits);
}

Result<net::Prefix> ParseIPv4Route(std::string_view network, std::string_view mask) {
  auto a = net::IP::Parse(network);
  if (!a.ok()) return Errorf("parse route network %q: %w", network, a.error());
  auto m = net::IP::Parse(mask);
  if (!m.ok()) return Errorf("parse route mask %q: %w", mask, m.error());
  if (!a->Unmap().Is4() || !m->Unmap().Is4())
    return Error::New("openvpn route requires ipv4 address and mask");
  int bits = IPv4MaskSize(*m);
  if (bits < 0) return Errorf("invalid route mask %q", mask);
  return net::Prefix(a->Unmap(), bits);
}

std::vector<std::string> SplitPushOptions(std::string_view text) {
  text = WithoutTrailingZeros(text);
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  for (;;) {
    size_t j = text.find(',', i);
    std::string_view part = text.substr(i, j == std::string_view::npos ? text.npos : j - i);
    // Only the first piece can be the message name; the same word later in the text is kept as an
    // option.
    if (!(first && part == "PUSH_REPLY")) {
      part = utils::TrimSpace(part);
      if (!part.empty()) out.emplace_back(part);
    }
    first = false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

Error ParsePushOptions(std::string_view text, PushReply& reply, bool* continued) {
  text = WithoutTrailingZeros(text);
  if (text.size() < 10 || !text.starts_with("PUSH_REPLY"))
    return Errorf("unexpected openvpn push message %q", text);
  // Reset for every part, so a part without push-continuation reads as the last one.
  if (continued) *continued = false;
  // Parts are joined with a comma, and each keeps its own PUSH_REPLY in Raw.
  if (!reply.Raw.empty()) reply.Raw += ',';
  reply.Raw += text;
  // Options are applied as they are met, so an error leaves the earlier ones in reply. An option
  // with too few fields matches no branch and is ignored.
  for (const std::string& option : SplitPushOptions(text)) {
    auto f = Fields(option);
    // f[0] relies on SplitPushOptions having dropped blank options.
    const std::string_view key = f[0];
    if (key == "route" && f.size() >= 3) {
      if (auto r = ParseIPv4Route(f[1], f[2]); r.ok()) reply.Routes.push_back(*r);
    } else if (key == "peer-id" && f.size() >= 2) {
      auto id = ParsePeerID(f[1]);
      if (!id.ok()) return Errorf("parse pushed peer-id %q: %w", f[1], id.error());
      reply.PeerID = *id;
    } else if (key == "ifconfig" && f.size() >= 3) {
      auto p = ParseIPv4Ifconfig(f[1], f[2]);
      if (!p.ok()) return p.error();
      reply.Prefixes.push_back(*p);
    } else if (key == "block-ipv6") {
      reply.BlockIPv6 = true;
    } else if (key == "route-ipv6" && f.size() >= 2) {
      if (auto r = net::Prefix::Parse(f[1]); r.ok()) reply.Routes.push_back(*r);
    } else if (key == "dhcp-option" && f.size() >= 3 && f[1] == "DNS") {
      if (auto ip = net::IP::Parse(f[2]); ip.ok()) reply.DNS.push_back(ip->Unmap());
    } else if (key == "ifconfig-ipv6" && f.size() >= 2) {
      auto p = net::Prefix::Parse(f[1]);
      if (!p.ok()) return Errorf("parse pushed ipv6 address %q: %w", f[1], p.error());
      reply.Prefixes.push_back(*p);
    } else if (key == "redirect-gateway") {
      reply.Redirect = true;
    } else if (key == "push-continuation" && f.size() >= 2 && continued) {
      *continued = f[1] == "2";
    }
  }
  return {};
}

Error CheckPushReply(const PushReply& reply) {
  if (reply.Prefixes.empty()) return Error::New("openvpn push reply missing ifconfig address");
  return {};
}

Result<PushReply> ParsePushReply(std::string_view text) {
  PushReply reply;
  if (Error e = ParsePushOptions(text, reply)) return e;
  if (Error e = CheckPushReply(reply)) return e;
  return reply;
}

}  // namespace torvane::transport::openvpn

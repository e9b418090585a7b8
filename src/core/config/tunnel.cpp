/*
 * Reads one fixed forward from a configuration node in either of two forms. A scalar goes to
 * ParseTunnelText, which splits on commas, trims the fields and checks the networks; any other
 * node is unmarshalled into TunnelMapping and its fields are moved across. Both paths end in
 * CheckTunnelAddresses, and the caller's object is assigned only after that passes, so a failed
 * read leaves it as it was.
 */
#include "core/config/tunnel.h"

#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/net/addr.h"
#include "core/common/net/hostname.h"

namespace torvane::config {

namespace {

// Strips the space character only, so a tab stays in the field. The result is a view into the
// caller's text, as are the pieces from Split.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: n separators give n + 1 pieces, so "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The mapping form, read with the YAML rules into a record of plain fields.
struct TunnelMapping {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  static const structure::RecordInfo& Fields() {
    using S = TunnelMapping;
    static const structure::RecordInfo info{
        structure::Field<&S::Network>("Network", R"(yaml:"network")"),
        structure::Field<&S::Address>("Address", R"(yaml:"address")"),
        structure::Field<&S::Target>("Target", R"(yaml:"target")"),
        structure::Field<&S::Proxy>("Proxy", R"(yaml:"proxy")"),
    };
    return info;
  }
};

// Both ends are "host:port" with a port of 1-65535.
Error CheckTunnelAddresses(const Tunnel& t) {
  for (const std::string* hostport : {&t.Address, &t.Target}) {
    auto split = net::SplitHostPort(*hostport);
    if (!split.ok()) return Errorf("invalid tunnel target or address %s", CutForError(*hostport));
    if (!net::IsValidPortText(split->second))
      return Errorf("invalid tunnel port in %s (1-65535)", CutForError(*hostport));
  }
  return Error();
}

}  // namespace

Result<Tunnel> ParseTunnelText(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ',');
  if (parts.size() != 3 && parts.size() != 4)
    return Errorf("invalid tunnel config %s", CutForError(text));
  Tunnel t;
  // Trimming applies to the whole list, not to each name: "tcp / udp" splits into "tcp " and "
  // udp" and fails on the first. An empty list fails too, because Split still returns one empty
  // piece.
  for (std::string_view network : Split(TrimSpaces(parts[0]), '/')) {
    if (network != "tcp" && network != "udp")
      return Errorf("invalid tunnel network %s", CutForError(network));
    t.Network.emplace_back(network);
  }
  t.Address = std::string(TrimSpaces(parts[1]));
  t.Target = std::string(TrimSpaces(parts[2]));
  if (Error e = CheckTunnelAddresses(t)) return e;
  if (parts.size() == 4) t.Proxy = std::string(TrimSpaces(parts[3]));
  return t;
}

}  // namespace torvane::config

namespace torvane::structure {

Error NodeCodec<config::Tunnel>::FromNode(const Node& n, config::Tunnel& out) {
  if (n.IsScalar()) {
    auto t = config::ParseTunnelText(n.Text());
    if (!t.ok()) return t.error();
    out = std::move(*t);
    return Error();
  }
  config::TunnelMapping m;
  if (Error e = Unmarshal(n, m)) return e;
  // Initialization is by position, so this order must follow the members of Tunnel; swapping two
  // of the strings would still compile.
  config::Tunnel t{std::move(m.Network), std::move(m.Address), std::move(m.Target),
                   std::move(m.Proxy)};
  if (Error e = config::CheckTunnelAddresses(t))
    return Errorf("yaml: line %d: %w", n.mark().line, e);
  out = std::move(t);
  return Error();
}

Node NodeCodec<config::Tunnel>::ToNode(const config::Tunnel& v) {
  return detail::EncodeRecord(&v, config::Tunnel::Fields(), "yaml");
}

}  // namespace torvane::structure

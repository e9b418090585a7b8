#pragma once
// Small helpers that several adapters share: the SOCKS form of a destination, the resolution
// of a host by the IP-version preference, and the resolution of a server's UDP address.
#include <string_view>
#include <vector>

#include "core/common/encoding/yaml/node.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/context.h"
#include "core/component/ech/keys.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/dns.h"
#include "core/constant/metadata.h"

namespace torvane::adapter::outbound {

// "host name too long": a name that does not fit the one-byte length of the SOCKS form.
extern const Error ErrHostTooLong;

// The destination as a SOCKS address: type 3 with the host name when there is one, else type 1
// (IPv4) or 4 (IPv6, IPv4-mapped ones included), else type 3 with an empty name; then the port.
// A host name longer than 255 bytes is refused before anything is encoded.
Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& metadata);

// One address of host: IPv4 only, IPv6 only, IPv6 preferred, or IPv4 preferred (dual and
// ipv4-prefer), through the given resolver.
Result<net::IP> ResolveIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                      constant::DNSPrefer prefer, const resolver::ResolverPtr& r);

// The UDP address of a server "host:port", its host resolved through the proxy-server resolver
// by the preference, IP4P addresses translated.
Result<net::AddrPort> ResolveUDPAddr(const ContextPtr& ctx, std::string_view network,
                                     std::string_view address, constant::DNSPrefer prefer);

// "ech-opts": nullptr when "enable" is false (the other keys unread); with a "config" text, that
// standard Base64 list ("base64 decode ech config string failed: %v"); otherwise the list in
// the HTTPS record of "query-server-name", or of the handshake's server name, looked up at each
// handshake through the resolver for proxy-server host names.
Result<ech::ConfigPtr> ParseECHOptions(const yaml::Node& node);

}  // namespace torvane::adapter::outbound

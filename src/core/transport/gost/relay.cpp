/*
 * Turns a dial into one GOST relay exchange on a fresh stream to the relay server. The stream is
 * built in layers, TCP, then TLS, then smux, each wrapping the one before. The request goes out, a
 * successful reply is read to its last byte, and what follows on the stream belongs to the caller.
 * The encoders refuse values that their length fields cannot hold. For UDP the same stream is
 * wrapped so that datagrams keep their boundaries.
 */
#include "core/transport/gost/relay.h"

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/readfull.h"
#include "core/transport/gost/gost.h"

namespace torvane::transport::gost {

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first: 443 is 0x01BB and goes out as 01 BB.
void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes all of b; a write that takes nothing without an error fails with "short write".
Error WriteFull(net::Conn& w, std::span<const uint8_t> b) {
  // Write may take only part of b, so the rest is offered again until none is left; an empty b
  // succeeds without a write.
  while (!b.empty()) {
    net::IoResult r = w.Write(b);
    if (r.err) return r.err;
    if (r.n == 0) return errors::ShortWrite;
    b = b.subspan(r.n);
  }
  return Error();
}

tls::TLSClientOptions TlsOptions(const RelayOption& o, std::string server_name) {
  tls::TLSClientOptions t;
  t.ServerName = std::move(server_name);
  t.InsecureSkipVerify = o.SkipCertVerify;
  t.Fingerprint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientFingerprint = o.ClientFingerprint;
  return t;
}

}  // namespace

std::string_view RelayStatusText(uint8_t status) {
  static constexpr std::string_view kTexts[] = {"ok",
                                                "bad request",
                                                "unauthorized",
                                                "forbidden",
                                                "timeout",
                                                "service unavailable",
                                                "host unreachable",
                                                "network unreachable",
                                                "internal server error"};
  return status < std::size(kTexts) ? kTexts[status] : "unknown";
}

Result<Bytes> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> payload) {
  // The length field has 2 bytes; without this check a payload of 65536 bytes would be announced
  // as 0.
  if (payload.size() > 65535) return Error::New("gost relay feature payload too large");
  Bytes out{type};
  PutU16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Bytes> EncodeRelayAddr(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split.ok()) return Errorf("invalid relay target address %q: %w", address, split.error());
  const auto& [host, port_text] = *split;
  int port = -1;
  // At most five digits reach stoi, so it cannot overflow or throw; 99999 gets through here and is
  // refused by the range check, while a sign, a blank or an empty port leaves -1.
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return Errorf("invalid relay target port in %q", address);
  Bytes out;
  if (auto ip = net::IP::Parse(host); ip.ok() && ip->IsValid()) {
    const net::IP v = ip->Unmap();
    out.push_back(v.Is4() ? 1 : 4);
    const auto bytes = v.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // The name's length travels in one byte, so 255 is the most; example.com:443 becomes 3, 11,
    // the 11 characters and 01 BB, 15 bytes in all.
    if (host.size() >= 256) return Error::New("relay target host too long");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  PutU16(out, static_cast<uint16_t>(port));
  return out;
}

Result<Bytes> EncodeRelayRequest(uint8_t command, std::string_view target, uint16_t network,
                                 std::string_view user, std::string_view password) {
  std::vector<Bytes> features;
  // Either one alone is enough to send the feature; the missing one goes as length 0.
  if (!user.empty() || !password.empty()) {
    if (user.size() > 255 || password.size() > 255)
      return Error::New("gost relay username or password too long");
    Bytes auth{static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    auto f = EncodeRelayFeature(kFeatureUserAuth, auth);
    if (!f.ok()) return f.error();
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto addr = EncodeRelayAddr(target);
    if (!addr.ok()) return addr.error();
    auto f = EncodeRelayFeature(kFeatureAddr, *addr);
    if (!f.ok()) return f.error();
    features.push_back(std::move(*f));
  }
  Bytes net;
  PutU16(net, network);
  // Dereferenced unchecked because a 2-byte payload cannot exceed the limit.
  features.push_back(*EncodeRelayFeature(kFeatureNetwork, net));
  size_t total = 0;
  for (const auto& f : features) total += f.size();
  if (total > 65535) return Error::New("gost relay feature list too large");
  Bytes out{kRelayVersion, command};
  PutU16(out, static_cast<uint16_t>(total));
  for (const auto& f : features) out.insert(out.end(), f.begin(), f.end());
  return out;
}

Error WriteRelayRequest(net::Conn& w, uint8_t command, std::string_view target, uint16_t network,
                        std::string_view user, std::string_view password) {
  auto request = EncodeRelayRequest(command, target, network, user, password);
  if (!request.ok()) return request.error();
  // One write: the header and the features reach the server in one piece.
  return WriteFull(w, *request);
}

Error ReadRelayConnectResponse(net::Conn& r) {
  uint8_t head[4];
  if (Error e = net::ReadFull(r, head).err) return e;
  if (head[0] != kRelayVersion) return Errorf("gost relay bad version: %d", head[0]);
  // The features of a refusal stay unread, since Request closes the stream on an error.
  if (head[1] != 0)
    return Errorf("gost relay connect failed with status 0x%02x (%s)", head[1],
                  RelayStatusText(head[1]));
  // The features of a success are not used, but exactly they are taken off the stream.
  size_t left = size_t{head[2]} << 8 | head[3];
  uint8_t skip[512];
  while (left > 0) {
    // 600 announced bytes are taken as 512 and 88; reading more would swallow the first data
    // bytes, reading fewer would hand leftovers to the caller as data.
    const size_t n = std::min(left, sizeof skip);
    if (Error e = net::ReadFull(r, std::span(skip, n)).err) return e;
    left -= n;
  }
  return Error();
}

net::IoResult RelayPacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  uint8_t len[2];
  if (auto r = net::ReadFull(*stream_, len); r.err) return {0, r.err};
  const size_t n = size_t{len[0]} << 8 | len[1];
  net::IoResult r;
  if (n > p.size()) {
    // The whole datagram must leave the stream even if p is smaller, or the next call would take
    // its tail for a length: with 1500 bytes and room for 1000, the last 500 are dropped.
    rbuf_.resize(n);
    r = net::ReadFull(*stream_, rbuf_);
    if (r.err) return {0, r.err};
    std::memcpy(p.data(), rbuf_.data(), p.size());
    r.n = p.size();
  } else {
    r = net::ReadFull(*stream_, p.first(n));
    if (r.err) return {0, r.err};
  }
  // The frame carries no sender address, so the bound remote is reported.
  from = net::Addr::UDP(remote_);
  return r;
}

net::IoResult RelayPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  if (p.size() > 65535) return {0, Errorf("gost relay udp packet too large: %d", p.size())};
  const net::Addr bound = net::Addr::UDP(remote_);
  // An invalid address counts as none given, and the datagram goes to the bound remote.
  if (to.IsValid() && to.String() != bound.String())
    return {0, Errorf("gost relay udp association is bound to %s, got %s", bound.String(),
                      to.String())};
  std::vector<uint8_t> frame(2 + p.size());
  frame[0] = static_cast<uint8_t>(p.size() >> 8);
  frame[1] = static_cast<uint8_t>(p.size());
  std::memcpy(frame.data() + 2, p.data(), p.size());
  // The lock has to span all of WriteFull, which may need several writes for one frame; building
  // the frame needs no lock.
  std::lock_guard lk(wmu_);
  if (Error e = WriteFull(*stream_, frame)) return {0, e};
  return {p.size(), Error()};
}

// SNI wins over Server, and the dialled address is the last resort; if it does not split into host
// and port, it is used whole.
std::string RelayDialer::ServerName(std::string_view address) const {
  if (!option_.SNI.empty()) return option_.SNI;
  if (!option_.Server.empty()) return option_.Server;
  auto split = net::SplitHostPort(address);
  return split.ok() ? split->first : std::string(address);
}

Result<net::ConnPtr> RelayDialer::DialRelayServer(const ContextPtr& ctx, std::string_view address) {
  static const Error required = Error::Sentinel("gost relay server and port are required");
  std::string server;
  if (!option_.Server.empty() || option_.Port > 0) {
    // Setting just one of the two is an error even with Forward, which takes the dialled address
    // as the server only when both are unset.
    if (option_.Server.empty() || option_.Port <= 0 || option_.Port > 65535) return required;
    server = net::JoinHostPort(option_.Server, std::to_string(option_.Port));
  } else if (option_.Forward) {
    server = std::string(address);
  } else {
    return required;
  }
  auto conn = base_->DialContext(ctx, "tcp", server);
  if (!conn.ok()) return conn.error();
  net::ConnPtr c = *conn;
  if (option_.TLS) {
    tls::TLSClientConfigPtr config = tls_;
    // tls_ is empty when neither SNI nor Server was set, so the server name, and with it the
    // configuration, depends on this dial's address.
    if (!config) {
      auto built = tls::NewTLSClientConfig(TlsOptions(option_, ServerName(address)));
      if (!built.ok()) {
        c->Close();
        return built.error();
      }
      config = *built;
    }
    auto secured = tls::TLSClientHandshake(ctx, c, config);
    if (!secured.ok()) {
      c->Close();
      return secured.error();
    }
    c = *secured;
  }
  if (option_.Mux) {
    auto stream = OpenSmuxStream(c, SmuxSettings());
    if (!stream.ok()) {
      c->Close();
      return stream.error();
    }
    c = *stream;
  }
  return c;
}

Result<net::ConnPtr> RelayDialer::Request(const ContextPtr& ctx, std::string_view address,
                                          uint8_t command, uint16_t network) {
  auto c = DialRelayServer(ctx, address);
  if (!c.ok()) return c.error();
  auto finish = net::SetupContextForConn(ctx, *c);
  Error err = WriteRelayRequest(**c, command, option_.Forward ? "" : address, network,
                                option_.Username, option_.Password);
  if (!err) err = ReadRelayConnectResponse(**c);
  // finish takes err by address, so it has to run before err is tested: an error it stores there
  // also closes the stream.
  finish(&err);
  if (err) {
    (*c)->Close();
    return err;
  }
  return c;
}

Result<net::ConnPtr> RelayDialer::DialContext(const ContextPtr& ctx, std::string_view network,
                                              std::string_view address) {
  if (!network.starts_with("tcp"))
    return Errorf("gost relay only supports tcp dial, got %s", network);
  return Request(ctx, address, kRelayConnect, kNetworkTCP);
}

Result<net::PacketConnPtr> RelayDialer::ListenPacket(const ContextPtr& ctx,
                                                     std::string_view network, std::string_view,
                                                     const net::AddrPort& target) {
  if (!network.starts_with("udp"))
    return Errorf("gost relay only supports udp packet dial, got %s", network);
  if (!target.IsValid()) return Error::New("gost relay udp target address is required");
  // Unmapped once here, so the request and the packet connection's bound address name the target
  // in the same form.
  const net::AddrPort remote(target.Addr().Unmap(), target.Port());
  auto c = Request(ctx, remote.String(), kRelayConnectUDP, kNetworkUDP);
  if (!c.ok()) return c.error();
  return net::PacketConnPtr(std::make_shared<RelayPacketConn>(*c, remote));
}

Result<std::shared_ptr<RelayDialer>> NewRelayDialer(constant::DialerPtr base, RelayOption option) {
  tls::TLSClientConfigPtr config;
  // With neither name set the configuration stays empty and DialRelayServer builds one for each
  // dial.
  if (option.TLS && (!option.SNI.empty() || !option.Server.empty())) {
    // One configuration (and one session cache) for the node's fixed server name.
    auto built = tls::NewTLSClientConfig(
        TlsOptions(option, !option.SNI.empty() ? option.SNI : option.Server));
    if (!built.ok()) return built.error();
    config = *built;
  }
  return std::make_shared<RelayDialer>(std::move(base), std::move(option), std::move(config));
}

}  // namespace torvane::transport::gost

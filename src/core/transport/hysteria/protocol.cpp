/*
 * Encodes and decodes the handshake messages exchanged on streams and the UDP messages carried in
 * datagrams. Numbers are big-endian, and each text or payload follows a 2-byte length. Encoders
 * build a whole message in memory and fail on an oversized field, while stream readers take a
 * fixed-size head first and then as many bytes as it announces. A large UDP message is split into
 * messages that repeat its header, and a Defragger gathers them again by message id, one message
 * at a time.
 */
#include "core/transport/hysteria/protocol.h"

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"

namespace torvane::transport::hysteria {

namespace {

// Appends the low n bytes of v, highest first: 53 in two bytes becomes 00 35. Higher bits are
// dropped, so the caller picks an n that fits.
void Put(Bytes& b, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}
uint64_t Get(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The length is checked before anything is appended, because two bytes could not hold it. The text
// what names the field in the error.
Error PutText(Bytes& b, std::string_view what, ByteView t) {
  if (t.size() > kMaxLength) return Errorf("hysteria: %s over 65535 bytes", what);
  Put(b, t.size(), 2);
  b.insert(b.end(), t.begin(), t.end());
  return Error();
}
// Borrows the string's storage, so the view must not outlive s.
ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A length of zero returns at once without touching the stream, so an empty field never waits for
// more data.
Result<std::string> ReadText(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  if (n == 0) return s;
  auto r = net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  if (r.err) return r.err;
  return s;
}

}  // namespace

Result<Bytes> EncodeClientHello(const ClientHello& h) {
  Bytes b;
  b.push_back(kProtocolVersion);
  Put(b, h.send_bps, 8);
  Put(b, h.recv_bps, 8);
  if (Error e = PutText(b, "auth", h.auth)) return e;
  return b;
}

// The head is 1 byte of version, two rates of 8 and a 2-byte length, 19 in all. The version is
// checked before the length is used, as another version may lay out the rest differently.
Result<ClientHello> ReadClientHello(net::Conn& c) {
  uint8_t head[19];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  if (head[0] != kProtocolVersion) return Errorf("unsupported protocol version %d", int{head[0]});
  ClientHello h;
  h.send_bps = Get(head + 1, 8);
  h.recv_bps = Get(head + 9, 8);
  auto auth = ReadText(c, Get(head + 17, 2));
  if (!auth.ok()) return auth.error();
  h.auth.assign(auth->begin(), auth->end());
  return h;
}

Result<Bytes> EncodeServerHello(const ServerHello& h) {
  Bytes b;
  b.push_back(h.ok ? 1 : 0);
  Put(b, h.send_bps, 8);
  Put(b, h.recv_bps, 8);
  if (Error e = PutText(b, "message", View(h.message))) return e;
  return b;
}

// Has the same 19-byte head as the client's hello, but its first byte is the verdict: 1 means
// accepted, and any other value is read as a refusal.
Result<ServerHello> ReadServerHello(net::Conn& c) {
  uint8_t head[19];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  ServerHello h;
  h.ok = head[0] == 1;
  h.send_bps = Get(head + 1, 8);
  h.recv_bps = Get(head + 9, 8);
  auto m = ReadText(c, Get(head + 17, 2));
  if (!m.ok()) return m.error();
  h.message = std::move(*m);
  return h;
}

Result<Bytes> EncodeClientRequest(const ClientRequest& r) {
  Bytes b;
  b.push_back(r.udp ? 1 : 0);
  if (Error e = PutText(b, "host", View(r.host))) return e;
  Put(b, r.port, 2);
  return b;
}

// The port comes after the host, whose length varies, so it takes a read of its own once the host
// is in.
Result<ClientRequest> ReadClientRequest(net::Conn& c) {
  uint8_t head[3];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  ClientRequest req;
  req.udp = head[0] == 1;
  auto host = ReadText(c, Get(head + 1, 2));
  if (!host.ok()) return host.error();
  req.host = std::move(*host);
  uint8_t port[2];
  if (auto r = net::ReadFull(c, port); r.err) return r.err;
  req.port = static_cast<uint16_t>(Get(port, 2));
  return req;
}

Result<Bytes> EncodeServerResponse(const ServerResponse& r) {
  Bytes b;
  b.push_back(r.ok ? 1 : 0);
  Put(b, r.udp_session_id, 4);
  if (Error e = PutText(b, "message", View(r.message))) return e;
  return b;
}

// The head is 1 byte of verdict, 4 of session id and 2 of message length. The message is read on
// success too, which leaves the stream exactly at the first byte after the response.
Result<ServerResponse> ReadServerResponse(net::Conn& c) {
  uint8_t head[7];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  ServerResponse resp;
  resp.ok = head[0] == 1;
  resp.udp_session_id = static_cast<uint32_t>(Get(head + 1, 4));
  auto m = ReadText(c, Get(head + 5, 2));
  if (!m.ok()) return m.error();
  resp.message = std::move(*m);
  return resp;
}

// Fails when the host or the data exceeds its 2-byte length; larger data has to be split before it
// gets here.
Result<Bytes> PackUDPMessage(const UDPMessage& m) {
  Bytes b;
  b.reserve(m.Size());
  Put(b, m.session_id, 4);
  if (Error e = PutText(b, "host", View(m.host))) return e;
  Put(b, m.port, 2);
  Put(b, m.msg_id, 2);
  b.push_back(m.frag_id);
  b.push_back(m.frag_count);
  if (Error e = PutText(b, "UDP payload", m.data)) return e;
  return b;
}

Result<UDPMessage> UnpackUDPMessage(ByteView in) {
  const Error shorter = Error::New("hysteria: short UDP message");
  UDPMessage m;
  size_t pos = 0;
  // pos never passes in.size(), since each advance follows a check, so the subtraction cannot
  // wrap.
  auto need = [&](size_t n) { return in.size() - pos >= n; };
  if (!need(6)) return shorter;
  m.session_id = static_cast<uint32_t>(Get(in.data(), 4));
  const size_t h = Get(in.data() + 4, 2);
  pos = 6;
  // The 8 bytes after the host are port, message id, fragment id and count, and data length. One
  // check covers them together with the host.
  if (!need(h + 8)) return shorter;
  m.host.assign(reinterpret_cast<const char*>(in.data() + pos), h);
  pos += h;
  m.port = static_cast<uint16_t>(Get(in.data() + pos, 2));
  m.msg_id = static_cast<uint16_t>(Get(in.data() + pos + 2, 2));
  m.frag_id = in[pos + 4];
  m.frag_count = in[pos + 5];
  const size_t d = Get(in.data() + pos + 6, 2);
  pos += 8;
  if (in.size() - pos != d) return Error::New("invalid data length");
  m.data.assign(in.begin() + static_cast<ptrdiff_t>(pos), in.end());
  return m;
}

// Returns m unchanged when it fits. Otherwise each piece keeps the session, address and message id
// of m, so the caller must give m an id that tells it from the message before; the receiver groups
// pieces by that id.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_payload) {
  if (m.Size() <= max_payload) return std::vector<UDPMessage>{m};
  // The host alone may fill the datagram: no fragment could carry data, so say so instead of
  // dividing by a room of zero.
  if (max_payload <= m.HeaderSize()) return Error::New("hysteria: no room for UDP data");
  const size_t room = max_payload - m.HeaderSize();
  // Rounds up: 2500 bytes with a room of 1000 give 3499 / 1000 = 3 pieces, the last holding 500.
  // The count must fit the one-byte field, hence the limit of 255.
  const size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return Error::New("hysteria: UDP payload needs more than 255 fragments");
  std::vector<UDPMessage> out;
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f = m;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    const size_t start = i * room, end = std::min(m.data.size(), start + room);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(start),
                  m.data.begin() + static_cast<ptrdiff_t>(end));
    out.push_back(std::move(f));
  }
  return out;
}

// Returns a message once its last missing piece arrives, in whatever order the pieces come.
// Unfragmented messages pass straight through and leave a set in progress untouched.
std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  // A new id discards the unfinished set, so at most one message is held and a lost piece cannot
  // pile up memory.
  if (m.msg_id != msg_id_) {
    msg_id_ = m.msg_id;
    frags_.assign(m.frag_count, std::nullopt);
    // The id is copied before the move so that the index does not depend on a message already
    // moved from.
    const uint8_t id = m.frag_id;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // The set was sized by the first piece seen, so a piece that claims a larger count may point
  // beyond it. A finished set stays in place, which makes late duplicates of it end here too.
  if (m.frag_id >= frags_.size() || frags_[m.frag_id]) return std::nullopt;
  const uint8_t id = m.frag_id;
  frags_[id] = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  UDPMessage whole = *frags_[id];
  whole.data.clear();
  // Every slot is filled by now, because count_ grows just once per slot. Joining by slot restores
  // the order of the data whatever the order of arrival.
  for (const auto& f : frags_) whole.data.insert(whole.data.end(), f->data.begin(), f->data.end());
  whole.frag_id = 0;
  whole.frag_count = 1;
  return whole;
}

// A colon inside the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port: 2001:db8::1 and 53 give [2001:db8::1]:53.
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace torvane::transport::hysteria

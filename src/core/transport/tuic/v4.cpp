/*
 * Turns version 4 commands into bytes and back, keeping no state between calls. A reader takes the
 * two-byte head first, and its type decides which of the WithHead functions reads the body;
 * ReadConnect, ReadPacket and ReadResponse do both steps where one particular command is expected.
 * The writers add to the end of the caller's buffer, so commands can follow one another in it.
 */
#include "core/transport/tuic/v4.h"

#include "core/common/crypto/blake3.h"

namespace torvane::transport::tuic::v4 {

namespace {

// Compares the type only. A head with another version byte passes, so h.ver is for the caller to
// test.
Error CheckType(const CommandHead& h, uint8_t want) {
  if (h.type != want) return ErrCommandType(h.type, true);
  return {};
}

void AppendHead(Bytes& out, uint8_t type) {
  out.push_back(kVersion);
  out.push_back(type);
}

}  // namespace

Token GenTKN(std::string_view token) {
  Token t{};
  crypto::Blake3Hash({reinterpret_cast<const uint8_t*>(token.data()), token.size()}, t);
  return t;
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  uint8_t b[2];
  if (Error e = r.ReadFull(b)) return e;
  return CommandHead{b[0], b[1]};
}

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kAuthenticate)) return e;
  Authenticate c;
  if (Error e = r.ReadFull(c.tkn)) return e;
  return c;
}

Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kConnect)) return e;
  auto a = ReadAddress(r, false);
  if (!a) return a.error();
  return Connect{std::move(*a)};
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kPacket)) return e;
  Packet p;
  auto id = r.ReadU32();
  if (!id) return id.error();
  p.assoc_id = *id;
  // LEN stands before the address but counts only the data after it, so it is held until the
  // address has been read. Its 16 bits also limit the resize below to 65535 bytes.
  auto len = r.ReadU16();
  if (!len) return len.error();
  auto a = ReadAddress(r, false);
  if (!a) return a.error();
  p.addr = std::move(*a);
  p.data.resize(*len);
  if (Error e = r.ReadFull(p.data)) return e;
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kDissociate)) return e;
  auto id = r.ReadU32();
  if (!id) return id.error();
  return Dissociate{*id};
}

// A heartbeat has no body, so the type check is the whole read and the reader is not touched.
Error ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return CheckType(h, kHeartbeat); }

Result<Response> ReadResponseWithHead(const CommandHead& h, Reader& r) {
  if (Error e = CheckType(h, kResponse)) return e;
  auto b = r.ReadU8();
  if (!b) return b.error();
  // The byte is kept as it came. Response::Succeeded counts every value but 0xFF as success, so
  // 0x01 succeeds too.
  return Response{*b};
}

Result<Connect> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadPacketWithHead(*h, r);
}

Result<Response> ReadResponse(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadResponseWithHead(*h, r);
}

void AppendAuthenticate(Bytes& out, const Authenticate& c) {
  AppendHead(out, kAuthenticate);
  out.insert(out.end(), c.tkn.begin(), c.tkn.end());
}

void AppendConnect(Bytes& out, const Connect& c) {
  AppendHead(out, kConnect);
  c.addr.AppendTo(out, false);
}

bool AppendPacket(Bytes& out, const Packet& c) {
  // LEN has 16 bits: a size of 65536 would be cast to 0, and the peer would take the data for
  // whatever follows the packet.
  if (c.data.size() > 0xFFFF) return false;
  out.reserve(out.size() + c.BytesLen());
  AppendHead(out, kPacket);
  AppendU32(out, c.assoc_id);
  AppendU16(out, static_cast<uint16_t>(c.data.size()));
  c.addr.AppendTo(out, false);
  out.insert(out.end(), c.data.begin(), c.data.end());
  return true;
}

void AppendDissociate(Bytes& out, const Dissociate& c) {
  AppendHead(out, kDissociate);
  AppendU32(out, c.assoc_id);
}

void AppendHeartbeat(Bytes& out) { AppendHead(out, kHeartbeat); }

void AppendResponse(Bytes& out, const Response& c) {
  AppendHead(out, kResponse);
  out.push_back(c.reply);
}

}  // namespace torvane::transport::tuic::v4

/*
 * Turns control packets into bytes and back, with or without the tls-crypt layer. Encode builds
 * the plain body first and then puts the 9-byte header before it or passes both to Wrap.
 * DecodeControlPacket goes the other way: it gets header and body from Unwrap or from the raw
 * packet, and parses the body by the opcode in the header. A TLSCrypt keeps separate keys for each
 * direction, so packets pass only between two objects made for opposite sides.
 */
#include "core/transport/openvpn/packet.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/transport/openvpn/wire.h"

namespace torvane::transport::openvpn {

std::string OpcodeName(Opcode op) {
  switch (op) {
    case Opcode::HardResetClientV1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::HardResetServerV1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::SoftResetV1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::ControlV1: return "P_CONTROL_V1";
    case Opcode::AckV1: return "P_ACK_V1";
    case Opcode::DataV1: return "P_DATA_V1";
    case Opcode::HardResetClientV2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::HardResetServerV2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::DataV2: return "P_DATA_V2";
    case Opcode::HardResetClientV3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::ControlWkcV1: return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

// The numbers follow the enum: 6 and 9 are the data opcodes, and 0 or anything from 12 up is
// unknown. All of these give false.
bool IsControl(Opcode op) {
  auto v = static_cast<uint8_t>(op);
  return (v >= 1 && v <= 5) || v == 7 || v == 8 || v == 10 || v == 11;
}

// An acknowledgement has no message id of its own, so its body ends after the ack list; the
// encoder and the decoder both rely on this.
bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::AckV1; }

Result<SessionID> NewSessionID() {
  SessionID s;
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    ERR_clear_error();
    return Error::New("openvpn: the random source failed");
  }
  return s;
}

Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(Opcode))
    return Errorf("opcode %s is not a control opcode", OpcodeName(Opcode));
  // The count travels in one byte, so 256 ids would be written as 0.
  if (AckIDs.size() >= 256) return Errorf("too many ack ids: %d", AckIDs.size());
  Bytes out;
  out.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
  out.push_back(static_cast<uint8_t>(AckIDs.size()));
  for (uint32_t id : AckIDs) PutU32(out, id);
  // The session id is left out when nothing is acknowledged; the decoder expects the same, and
  // writing it always would shift the message id by 8 bytes.
  if (!AckIDs.empty()) out.insert(out.end(), AckRemoteSession.begin(), AckRemoteSession.end());
  if (HasMessageID(Opcode)) {
    PutU32(out, MessageID);
    out.insert(out.end(), Payload.begin(), Payload.end());
  }
  return out;
}

Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, uint32_t packet_id,
                     uint32_t net_time) {
  auto body = p.EncodePlain();
  if (!body.ok()) return body.error();
  std::array<uint8_t, 9> header;
  header[0] = OpcodeKeyID(p.Opcode, p.KeyID);
  std::memcpy(header.data() + 1, p.LocalSession.data(), 8);
  if (crypt) return crypt->Wrap(header, packet_id, net_time, *body);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// p.Opcode must be set beforehand, as it decides whether a message id follows. The other fields
// are reset on the way, so after an error p may be partly overwritten. One ack in a packet with a
// message id needs 1 + 4 + 8 + 4 = 17 bytes before the payload.
Error DecodeControlPlain(ByteView body, ControlPacket& p) {
  if (body.empty()) return Error::New("control payload too short");
  const size_t n = body[0];
  // Checked before the loop, which reads without further tests: n = 2 needs 9 bytes.
  if (body.size() < 1 + 4 * n) return Error::New("control ack array truncated");
  size_t at = 1;
  p.AckIDs.clear();
  for (size_t i = 0; i < n; ++i, at += 4) p.AckIDs.push_back(GetU32(body.data() + at));
  p.AckRemoteSession = {};
  if (n > 0) {
    if (body.size() < at + 8) return Error::New("control ack remote session truncated");
    std::memcpy(p.AckRemoteSession.data(), body.data() + at, 8);
    at += 8;
  }
  p.MessageID = 0;
  p.Payload.clear();
  if (HasMessageID(p.Opcode)) {
    if (body.size() < at + 4) return Error::New("control message id truncated");
    p.MessageID = GetU32(body.data() + at);
    at += 4;
    p.Payload.assign(body.begin() + static_cast<ptrdiff_t>(at), body.end());
  } else if (at != body.size()) {
    // An ack must end exactly here, while for the other control opcodes the remaining bytes are
    // the payload.
    return Error::New("ack packet has trailing payload");
  }
  return {};
}

Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView packet) {
  DecodedControl out;
  std::array<uint8_t, 9> header;
  Bytes unwrapped;
  ByteView body;
  if (crypt) {
    auto u = crypt->Unwrap(packet);
    if (!u.ok()) return u.error();
    header = u->Header;
    out.PacketID = u->PacketID;
    out.NetTime = u->NetTime;
    // body is only a view, so the decrypted bytes move into a local that lives until the parse is
    // done.
    unwrapped = std::move(u->Body);
    body = unwrapped;
  } else {
    // Ten bytes are the header and the ack count, the least a plain body can hold.
    if (packet.size() < 10) return Error::New("control packet too short");
    std::memcpy(header.data(), packet.data(), 9);
    body = packet.subspan(9);
  }
  out.Packet.Opcode = OpcodeOf(header[0]);
  out.Packet.KeyID = KeyIDOf(header[0]);
  // Comes before the body parse, which would treat a data opcode like an ack.
  if (!IsControl(out.Packet.Opcode))
    return Errorf("opcode %s is not a control opcode", OpcodeName(out.Packet.Opcode));
  std::memcpy(out.Packet.LocalSession.data(), header.data() + 1, 8);
  if (Error e = DecodeControlPlain(body, out.Packet)) return e;
  return out;
}

namespace {

std::array<uint8_t, 32> Hmac(const std::array<uint8_t, 32>& key, ByteView a, ByteView b) {
  // The one-shot HMAC call takes a single buffer, so both parts are joined first.
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

// AES-256-CTR into a new buffer; the counter block starts as iv.
Result<Bytes> Aes256Ctr(const std::array<uint8_t, 32>& key, const uint8_t* iv, ByteView data) {
  Bytes out(data.size());
  // Counter mode XORs the data with a key stream, so the same call encrypts and decrypts and the
  // output is as long as the input. An empty input skips the update and gives an empty result.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok =
      c && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
      (data.empty() ||
       EVP_EncryptUpdate(c, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1);
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    ERR_clear_error();
    return Error::New("tls-crypt: AES-256-CTR failed");
  }
  return out;
}

}  // namespace

// Objects made from one key with opposite client flags mirror each other: the client encrypts with
// bytes 128 to 159 and the server decrypts with the same ones. Two with the same flag cannot read
// each other's packets.
Result<TLSCryptPtr> TLSCrypt::New(ByteView key, bool client) {
  if (key.size() != 256)
    return Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), 256);
  auto t = std::make_shared<TLSCrypt>();
  auto take = [&](std::array<uint8_t, 32>& to, size_t at) {
    std::memcpy(to.data(), key.data() + at, 32);
  };
  // Four 64-byte areas of which the first 32 bytes serve: the server encrypts with the first
  // cipher and HMAC keys, the client with the second ones.
  take(client ? t->decrypt_cipher_ : t->encrypt_cipher_, 0);
  take(client ? t->decrypt_hmac_ : t->encrypt_hmac_, 64);
  take(client ? t->encrypt_cipher_ : t->decrypt_cipher_, 128);
  take(client ? t->encrypt_hmac_ : t->decrypt_hmac_, 192);
  return TLSCryptPtr(std::move(t));
}

Result<Bytes> TLSCrypt::Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                             ByteView body) const {
  if (header.size() != kHeader)
    return Errorf("invalid tls-crypt header length %d, expected %d", header.size(), kHeader);
  Bytes out(header.begin(), header.end());
  PutU32(out, packet_id);
  PutU32(out, net_time);
  // out holds exactly 17 bytes at this point, header, packet id and net time, and that is what the
  // tag covers. Appending the tag earlier would change the HMAC input and the receiver would
  // reject the packet.
  auto tag = Hmac(encrypt_hmac_, out, body);
  auto ct = Aes256Ctr(encrypt_cipher_, tag.data(), body);
  if (!ct.ok()) return ct.error();
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(ByteView packet) const {
  // The minimum is 9 + 40 = 49 bytes, which is a packet with an empty body.
  if (packet.size() < kHeader + kOverhead) return Error::New("tls-crypt packet too short");
  // The tag lies at 9 + 4 + 4 = 17 and the encrypted body at 17 + 32 = 49.
  const uint8_t* tag = packet.data() + 17;
  // The tag covers the plain body, so decryption has to come before the check. Until the
  // comparison below succeeds the result stays in this function.
  auto body = Aes256Ctr(decrypt_cipher_, tag, packet.subspan(49));
  if (!body.ok()) return body.error();
  auto want = Hmac(decrypt_hmac_, packet.first(17), *body);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
  // much of a tag was right.
  if (CRYPTO_memcmp(want.data(), tag, 32) != 0) return Error::New("tls-crypt authentication failed");
  Unwrapped u;
  std::memcpy(u.Header.data(), packet.data(), 9);
  u.PacketID = GetU32(packet.data() + 9);
  u.NetTime = GetU32(packet.data() + 13);
  u.Body = std::move(*body);
  return u;
}

}  // namespace torvane::transport::openvpn

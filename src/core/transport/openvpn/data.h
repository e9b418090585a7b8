#pragma once
// The data channel of one key: IP packets sealed into OpenVPN data packets and opened again,
// with AEAD ciphers (AES-GCM, ChaCha20-Poly1305) or AES-CBC with an HMAC. Every packet carries a
// 32-bit packet id; received ids pass a 64-packet replay window.
//
//   header:  0x30|kid (P_DATA_V1)  or  0x48|kid peer-id(3) (P_DATA_V2)
//   AEAD:    header  packet id(4)  tag(16)  ciphertext            nonce: id(4) | implicit IV(8)
//   CBC:     header  HMAC(IV|ciphertext)  IV(16)  AES-CBC(id(4) | plaintext | PKCS#7 padding)
//
// The AEAD's additional data is the packet id, with the P_DATA_V2 header in front of it (the
// peer's own form: a P_DATA_V1 opcode is put in front only after sealing). The send id never
// wraps: past 2^32 - 1 packets sealing fails ("openvpn packet id exhausted") instead of using a
// nonce twice.
//
// Encrypt and Decrypt may run at the same time on different tasks; each direction keeps one
// cipher context keyed once, guarded by its own lock.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/transport/openvpn/keymethod.h"

namespace torvane::transport::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;

// "openvpn packet id exhausted".
extern const Error ErrPacketIDExhausted;

class DataChannel {
 public:
  static Result<std::shared_ptr<DataChannel>> New(const KeyMaterial& material,
                                                  const std::string& cipher,
                                                  const std::string& auth, uint32_t peer_id,
                                                  uint8_t key_id = 0);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // The most bytes a packet grows by when sealed (for buffer sizing).
  size_t Overhead() const;
  // Seals plaintext into out (replacing what it held) with the next packet id.
  Error Encrypt(ByteView plaintext, Bytes& out);
  // Opens a received packet in place; the plaintext lies inside packet. A packet that fails
  // changes no state.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);

  uint8_t KeyID() const { return key_id_; }
  bool AEAD() const { return aead_; }
  // The header of sent packets.
  const Bytes& Header() const { return header_; }

  // The replay window alone, as Decrypt runs it after authentication.
  Error AcceptPacketID(uint32_t id);
  // Sets the last packet id sent (tests of the exhaustion).
  void SetSendPacketIDForTest(uint32_t id);

  struct Impl;

 private:
  DataChannel() = default;

  std::unique_ptr<Impl> impl_;
  bool aead_ = false;
  uint8_t key_id_ = 0;
  Bytes header_;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// The header length of a received data packet (1 or 4), or the error for a packet that is no
// data packet.
Result<size_t> DataPacketHeaderSize(ByteView packet);

// The comp-lzo framing: an outgoing packet gets the marker 0xFA (never compressed); a received
// payload is 0xFA and the packet, or 0x66 and LZO1X-compressed bytes (at most 65535 out).
Bytes LZOFrame(ByteView packet);
Result<Bytes> LZODecompress(ByteView payload);

}  // namespace torvane::transport::openvpn

#pragma once
// Key method 2: after the TLS handshake each side sends one record inside the TLS stream with
// its random material, an options string, the credentials and (from the client) its peer
// information. The data-channel keys come from the TLS 1.0 PRF (MD5 and SHA-1 halves) over the
// client's pre-master secret, both sides' randoms and both session ids.
//
//   client record: 0(4) 2(1) pre-master(48) random1(32) random2(32) options user pass peer-info
//   server record: 0(4) method(1, low 4 bits) random1(32) random2(32) options [user pass peer-info]
//   string:        length(2, text + NUL) text NUL      (the empty text: length 0 alone)
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/transport/openvpn/config.h"
#include "core/transport/openvpn/packet.h"

namespace torvane::transport::openvpn {

// "openvpn string truncated": more bytes are needed.
extern const Error ErrStringTruncated;

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};  // the client's only
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};

struct KeySource2 {
  KeySource Client;
  KeySource Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options;
  std::string Username;
  std::string Password;
  std::string PeerInfo;

  // The client record.
  Bytes MarshalClient() const;
};

// A client record with fresh random material.
Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info,
                                                   std::string username, std::string password);

// The server's record from the plaintext received so far; *consumed (when given) is the length
// of the record, so that the bytes after it belong to the next message. A record cut short
// fails with a text that holds "truncated".
Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView data, size_t* consumed = nullptr);

// The data-channel keys of one exchange: the client sends with the first pair, receives with
// the second. HMAC keys are 64 bytes; for AEAD ciphers their first 8 bytes are the implicit IV.
struct KeyMaterial {
  Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_length, const KeySource2& sources,
                                            const SessionID& client_session,
                                            const SessionID& server_session);

// The TLS 1.0 PRF over label and the seed parts (empty parts add nothing), into out.
Error OpenVPNPRF(ByteView secret, std::string_view label, ByteView seed1, ByteView seed2,
                 ByteView client_session, ByteView server_session, std::span<uint8_t> out);

// The options string and the peer information the client sends.
std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher,
                                       std::string_view auth, std::string_view comp_lzo);
std::string InstallScriptPeerInfo(std::string_view comp_lzo, std::string_view cipher);

void AppendOpenVPNString(Bytes& out, std::string_view text);
// The string at *offset; *offset moves past it (or past its length on a cut text).
Result<std::string> ReadOpenVPNString(ByteView data, size_t* offset);

}  // namespace torvane::transport::openvpn

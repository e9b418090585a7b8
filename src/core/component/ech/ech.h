#pragma once
// The encrypted_client_hello extension: the building blocks the TLS engine's client and server put
// together. A client picks a config from the server's ECHConfigList, encodes its real
// (inner) hello, seals it with HPKE into the outer hello that names the public name, and
// learns from 8 bytes of the ServerHello random (or of the HelloRetryRequest's extension)
// whether the server took the inner hello. A server opens the payload with one of its keys,
// rebuilds the inner hello (outer extensions referenced by ech_outer_extensions included), and
// answers it, or answers the outer hello and offers its configs as retry configs.
#include <optional>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/ech/echparser.h"
#include "core/component/ech/hpke.h"
#include "core/component/tls/messages.h"

namespace torvane::ech {

inline constexpr uint8_t kTypeOuter = 0;
inline constexpr uint8_t kTypeInner = 1;
inline constexpr uint16_t kOuterExtensions = 0xfd00;  // ech_outer_extensions
inline constexpr size_t kConfirmationLength = 8;

// The config a client uses, with the HPKE suite it picked.
struct ClientChoice {
  ECHConfig config;
  uint16_t kdf = 0, aead = 0;
};
// The first config of the list whose KEM and a symmetric suite HPKE here supports and that
// has no mandatory extension; "tls: no supported ECH config in the list" when none has.
Result<ClientChoice> ChooseConfig(ByteView config_list);

// The HPKE info of a config: "tls ech", a zero byte, the config's bytes.
Bytes Info(const ECHConfig& config);

// EncodedClientHelloInner: the inner hello's body with its legacy session id emptied, padded
// with zeros so that its length says little about the inner server name.
Bytes EncodeInner(ByteView inner_body, size_t server_name_length, uint8_t max_name_length);

// The inner hello's body (no handshake header) with the run of extensions it shares byte for
// byte with the outer hello that saves the most bytes replaced by one ech_outer_extensions list
// naming them, as browsers do to keep the outer hello small. The run follows the outer's order
// and never holds the ECH extension, the server name or pre_shared_key; a hello with no such
// run comes back as it is.
Bytes CompressInner(const tls::ClientHelloBuild& inner, const tls::ClientHelloBuild& outer);

// The outer extension's data with an all-zero payload of the given length (the additional data
// of the seal), and the inner hello's one-byte marker.
Bytes OuterExtension(const ClientChoice& choice, ByteView enc, size_t payload_length);
Bytes InnerExtension();

// The 8 confirmation bytes: HKDF-Expand-Label of HKDF-Extract(0, inner random) with
// "ech accept confirmation" (ServerHello) or "hrr ech accept confirmation" (HelloRetryRequest)
// over the transcript hash that ends in the message with the confirmation zeroed.
Bytes Confirmation(const EVP_MD* md, ByteView inner_random, ByteView transcript_hash, bool hrr);

// The extension as a server reads it.
struct ClientExtension {
  uint8_t type = 0;
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  ByteView enc, payload;
};
Result<ClientExtension> ParseClientExtension(ByteView data);

// Rebuilds ClientHelloInner (a whole handshake message) from a decrypted
// EncodedClientHelloInner and the outer hello: the outer's legacy session id, the outer
// extensions that ech_outer_extensions names (in the outer's order, never the ECH extension),
// and zero padding only after the hello.
Result<Bytes> DecodeInner(ByteView encoded, const tls::ClientHelloMsg& outer);

// A server's key: its parsed config and the HPKE private key.
struct ServerKey {
  ECHConfig config;
  Bytes private_key;
  bool send_as_retry = false;
};
// Keys from "ECH KEYS" entries; a config that does not parse or is not of version 0xfe0d is an
// error naming it.
Result<std::vector<ServerKey>> ServerKeysFrom(const std::vector<ECHKey>& keys);
// The ECHConfigList of the keys that are offered as retry configs (empty when none is).
Bytes RetryConfigs(const std::vector<ServerKey>& keys);

// The outcome of opening an outer hello's payload with the server's keys.
struct Opened {
  Bytes inner_message;    // ClientHelloInner as a handshake message
  hpke::Context context;  // kept for the second hello after a HelloRetryRequest
  ClientExtension outer;  // the first hello's cipher suite and config id
};
// Tries the keys whose config id and suite match; nullopt when none opens the payload, an
// error when a payload opens but does not hold a sound inner hello.
// outer_body is the outer hello's body, the additional data is it with the payload zeroed.
Result<std::optional<Opened>> Open(const std::vector<ServerKey>& keys, const ClientExtension& ext,
                                   ByteView outer_body, const tls::ClientHelloMsg& outer);

// The outer hello's body with the extension's payload zeroed (the additional data of the seal).
Bytes ZeroedPayload(ByteView outer_body, ByteView payload);

}  // namespace torvane::ech

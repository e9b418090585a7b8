#pragma once
// The ECHConfigList wire format (the list a server publishes, in an HTTPS record or inline), and
// the "ECH KEYS" PEM format of a server's keys.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tls/wire.h"

namespace torvane::ech {

using tls::Bytes;
using tls::ByteView;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  Bytes Data;
};

struct ECHConfig {
  Bytes raw;  // the config's bytes, header included
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  Bytes PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  Bytes PublicName;
  std::vector<ECHExtension> Extensions;
};

inline constexpr uint16_t kECHVersion = 0xfe0d;

// "tls: malformed ECHConfig, invalid FIELD field", or "tls: malformed ECHConfig" with no field.
Error EchConfigErr(std::string_view field = {});

// The configs of version 0xfe0d in the list, in order (configs of other versions are skipped).
Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView data);

// One config from the start of data; skip is set (and config empty) for another version.
struct ParsedECHConfig {
  bool skip = false;
  ECHConfig config;
};
Result<ParsedECHConfig> ParseECHConfig(ByteView data);

// One server key: the ECHConfig it serves and the HPKE private key.
struct ECHKey {
  Bytes Config;
  Bytes PrivateKey;
  bool SendAsRetry = false;
};
// The pairs of an "ECH KEYS" body: "error parsing private key", "error parsing config",
// "empty ECH keys".
Result<std::vector<ECHKey>> UnmarshalECHKeys(ByteView body);
// Exactly one PEM block "ECH KEYS" and nothing after it ("invalid ECH keys pem"); its body's
// errors are wrapped as "parse ECH keys: %w".
Result<std::vector<ECHKey>> ParseECHKeysPEM(std::string_view text);

}  // namespace torvane::ech

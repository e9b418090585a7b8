#pragma once
// The SSH key exchange (RFC 4253 sections 7 and 8, RFC 5656, RFC 8731): the KEXINIT message,
// the choice of algorithms, the ECDH exchange (curve25519-sha256 and the NIST curves), the
// exchange hash and the keys derived from it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/transport/ssh/cipher.h"
#include "core/transport/ssh/wire.h"

typedef struct evp_md_st EVP_MD;

namespace torvane::transport::ssh {

// Message numbers this client uses.
namespace msg {
inline constexpr uint8_t kDisconnect = 1, kIgnore = 2, kUnimplemented = 3, kDebug = 4,
                         kServiceRequest = 5, kServiceAccept = 6, kExtInfo = 7, kKexInit = 20,
                         kNewKeys = 21, kKexEcdhInit = 30, kKexEcdhReply = 31,
                         kUserauthRequest = 50, kUserauthFailure = 51, kUserauthSuccess = 52,
                         kUserauthBanner = 53, kGlobalRequest = 80, kRequestSuccess = 81,
                         kRequestFailure = 82, kChannelOpen = 90, kChannelOpenConfirmation = 91,
                         kChannelOpenFailure = 92, kChannelWindowAdjust = 93, kChannelData = 94,
                         kChannelExtendedData = 95, kChannelEof = 96, kChannelClose = 97,
                         kChannelRequest = 98, kChannelSuccess = 99, kChannelFailure = 100;
}  // namespace msg

// The algorithm lists of a KEXINIT message.
struct KexInit {
  std::vector<std::string> kex, host_key, cipher_cs, cipher_sc, mac_cs, mac_sc, comp_cs, comp_sc;
  bool first_kex_follows = false;

  // This client's offer; the first exchange also announces ext-info-c and strict key exchange.
  static KexInit Client(std::vector<std::string> host_key_algorithms, bool first);
  static std::optional<KexInit> Parse(ByteView payload);
  // The message with a fresh random cookie.
  Bytes Encode() const;
};

// What a key exchange settled on.
struct Algorithms {
  std::string kex, host_key, cipher_cs, cipher_sc, mac_cs, mac_sc;
  bool strict = false;  // both sides speak strict key exchange (sequence numbers restart)
};

// The first algorithm of ours in theirs, for every list; "ssh: no common algorithm ..." naming
// the list and both offers when one has none.
Result<Algorithms> Negotiate(const KexInit& ours, const KexInit& theirs);

// The hash of a key-exchange method; nullptr when not spoken.
const EVP_MD* KexHash(std::string_view kex);

// The client side of one ECDH exchange.
class Ecdh {
 public:
  static std::unique_ptr<Ecdh> New(std::string_view kex);
  virtual ~Ecdh() = default;
  virtual ByteView Public() const = 0;
  // The shared secret as an unsigned big-endian number; an error for a bad server value.
  virtual Result<Bytes> Agree(ByteView server_public) = 0;
};

// The ciphers of both directions from the shared secret K (a number), the exchange hash and
// the session id (letters A to F of RFC 4253 section 7.2).
struct DerivedCiphers {
  std::unique_ptr<PacketCipher> out, in;
};
Result<DerivedCiphers> DeriveCiphers(const Algorithms& a, ByteView secret, ByteView hash,
                                     ByteView session_id);

}  // namespace torvane::transport::ssh

#pragma once
// SSH keys: public keys in wire form and as authorized-keys lines, signature checks of host
// keys, and the client's private key for public-key authentication. Key types: ssh-ed25519,
// ecdsa-sha2-nistp256/384/521 and ssh-rsa (signing and verifying with rsa-sha2-512,
// rsa-sha2-256 or, only where asked for, SHA-1 ssh-rsa).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/transport/ssh/wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace torvane::transport::ssh {

// A public key in the SSH wire form (RFC 4253 section 6.6).
struct PublicKey {
  std::string type;  // the key type named in the blob: "ssh-ed25519", "ssh-rsa", ...
  Bytes blob;
  // The blob in standard Base64, as an authorized-keys line carries it.
  std::string Base64() const;
};

// The key types this client understands.
bool KnownKeyType(std::string_view type);

// Checks that blob is a well-formed key of a known type and names its type.
Result<PublicKey> ParsePublicKeyBlob(ByteView blob);

// One authorized-keys line: "[options] type base64 [comment]". Whatever stands before the key
// type is taken as options, so a known_hosts line as ssh-keyscan prints it
// ("[host]:port ssh-ed25519 AAAA...") works too. "ssh: no public key found" when the line holds
// no well-formed key of a known type.
Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// Whether signature (the wire form: string algorithm, string signature) is key's signature
// of data with the algorithm the handshake agreed on.
bool VerifySignature(const PublicKey& key, std::string_view algorithm, ByteView signature,
                     ByteView data);

// The host-key algorithms that verify a key of this type, best first.
std::vector<std::string> HostKeyAlgorithmsFor(std::string_view key_type);

// The client's private key. It is read once, from PEM (PKCS#1, SEC 1), PKCS#8 (encrypted or
// not) or the OpenSSH form (bcrypt_pbkdf with AES), with its passphrase; the decrypted key
// stays in memory until Wipe.
class PrivateKey {
 public:
  // The passphrase is used only to decrypt; no error text names it.
  static Result<std::shared_ptr<PrivateKey>> Parse(std::string_view text,
                                                   std::string_view passphrase);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  const PublicKey& Public() const { return public_; }
  // The signature algorithm to offer: for RSA the best the server lists in server-sig-algs
  // (rsa-sha2-512, then rsa-sha2-256; SHA-1 ssh-rsa only for a server that sent no list).
  std::string Algorithm(const std::vector<std::string>& server_sig_algs, bool listed) const;
  // The signature of data in wire form; an error once wiped.
  Result<Bytes> Sign(std::string_view algorithm, ByteView data) const;
  // Forgets the private key (libcrypto clears its memory).
  void Wipe();

 private:
  PrivateKey() = default;
  mutable std::mutex mu_;  // Wipe may come from another task than a handshake's Sign
  EVP_PKEY* key_ = nullptr;
  PublicKey public_;
};
using PrivateKeyPtr = std::shared_ptr<PrivateKey>;

}  // namespace torvane::transport::ssh

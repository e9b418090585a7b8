/*
 * Fixes the numeric values that TLS puts on the wire, so that code which builds or parses messages
 * can use names instead of raw numbers. One-byte fields are scoped enums; two-byte fields are
 * plain uint16_t constants grouped by namespace, because numbers repeat between registries (10 is
 * both an extension and an alert). IsGrease works on any such two-byte value: 0x1a1a passes the
 * low-nibble mask and has equal bytes, while 0x1a2a passes the mask but fails the equality test.
 */
#pragma once
// Code points of the TLS protocol that the engine speaks or names.
#include <cstdint>
#include <string>

namespace torvane::tls {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
// TLS 1.3 is negotiated through the supported_versions extension; the older version fields in
// hellos and records stay at 0x0303, so those fields alone cannot tell 1.3 from 1.2.
inline constexpr uint16_t kVersionTLS13 = 0x0304;

enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  // Encrypted TLS 1.3 records all carry this outer type; the real type is the last non-zero byte
  // of the decrypted content.
  ApplicationData = 23
};

enum class HandshakeType : uint8_t {
  ClientHello = 1,
  // HelloRetryRequest has no number of its own: it arrives as a ServerHello with a fixed special
  // random value, so the type byte alone does not separate them.
  ServerHello = 2,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  KeyUpdate = 24,
  CompressedCertificate = 25,
  // Never sent. It heads the synthetic message that replaces the first ClientHello in the
  // transcript hash after a HelloRetryRequest.
  MessageHash = 254,
};

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kECPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kALPN = 16;
inline constexpr uint16_t kSCT = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
// Must be the last extension in a ClientHello, since its binders cover everything before them.
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPSKModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kQuicTransportParameters = 57;
inline constexpr uint16_t kApplicationSettings = 17513;     // ALPS, old code point
inline constexpr uint16_t kApplicationSettingsNew = 17613;  // ALPS, new code point
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr uint16_t kP256 = 23;
inline constexpr uint16_t kP384 = 24;
inline constexpr uint16_t kP521 = 25;
inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kFFDHE2048 = 256;
inline constexpr uint16_t kFFDHE3072 = 257;
// Not interchangeable with the draft below: the key encapsulation differs, and here the ML-KEM
// part of the share precedes the X25519 part.
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
inline constexpr uint16_t kX25519Kyber768Draft = 0x6399;
}  // namespace group

namespace sig {
inline constexpr uint16_t kRSAPKCS1SHA1 = 0x0201;
inline constexpr uint16_t kECDSASHA1 = 0x0203;
inline constexpr uint16_t kRSAPKCS1SHA256 = 0x0401;
inline constexpr uint16_t kRSAPKCS1SHA384 = 0x0501;
inline constexpr uint16_t kRSAPKCS1SHA512 = 0x0601;
// In TLS 1.3 this also pins the curve, whereas TLS 1.2 reads it as hash 4 (SHA-256) with signature
// 3 (ECDSA).
inline constexpr uint16_t kECDSAP256SHA256 = 0x0403;
inline constexpr uint16_t kECDSAP384SHA384 = 0x0503;
inline constexpr uint16_t kECDSAP521SHA512 = 0x0603;
inline constexpr uint16_t kRSAPSSRSAESHA256 = 0x0804;
inline constexpr uint16_t kRSAPSSRSAESHA384 = 0x0805;
inline constexpr uint16_t kRSAPSSRSAESHA512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
}  // namespace sig

namespace suite {
// TLS 1.3 suites name only the cipher and hash; key exchange and signature are negotiated in
// extensions.
inline constexpr uint16_t kAES128GCMSHA256 = 0x1301;
inline constexpr uint16_t kAES256GCMSHA384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305SHA256 = 0x1303;
// TLS 1.2 suites a browser hello offers (the client answers only the ECDHE-AEAD ones).
inline constexpr uint16_t kECDHEECDSAAES128GCMSHA256 = 0xc02b;
inline constexpr uint16_t kECDHERSAAES128GCMSHA256 = 0xc02f;
inline constexpr uint16_t kECDHEECDSAAES256GCMSHA384 = 0xc02c;
inline constexpr uint16_t kECDHERSAAES256GCMSHA384 = 0xc030;
inline constexpr uint16_t kECDHEECDSAChaCha20 = 0xcca9;
inline constexpr uint16_t kECDHERSAChaCha20 = 0xcca8;
inline constexpr uint16_t kECDHERSAAES128CBCSHA = 0xc013;
inline constexpr uint16_t kECDHERSAAES256CBCSHA = 0xc014;
inline constexpr uint16_t kECDHEECDSAAES128CBCSHA = 0xc009;
inline constexpr uint16_t kECDHEECDSAAES256CBCSHA = 0xc00a;
inline constexpr uint16_t kRSAAES128GCMSHA256 = 0x009c;
inline constexpr uint16_t kRSAAES256GCMSHA384 = 0x009d;
inline constexpr uint16_t kRSAAES128CBCSHA = 0x002f;
inline constexpr uint16_t kRSAAES256CBCSHA = 0x0035;
}  // namespace suite

// The fixed underlying type lets any received byte be cast to this enum, so a switch over it must
// also cope with values that have no name here.
enum class AlertCode : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMAC = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCA = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  BadCertificateStatusResponse = 113,
  UnknownPSKIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
  ECHRequired = 121,
};

// The alert's name as the RFC writes it, in words ("bad certificate").
std::string AlertText(AlertCode code);

// A GREASE value (RFC 8701): 0x0a0a, 0x1a1a, ... 0xfafa.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace torvane::tls

/*
 * Exercises the client configuration: the normalising functions on their own, then Prepare on
 * refused and accepted input, then the key length of each cipher. The Prepare tests start from
 * Valid() and change a few fields, so a result can be put down to that change. Prepare rewrites
 * the object in place, so the accepting test reads normalised fields and the decoded tls-crypt key
 * back from the same object. Error texts are compared whole, so a change of wording in Prepare
 * fails here.
 */
#include "core/transport/openvpn/config.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane::transport::openvpn::config_test {
namespace {

// PEM markers around four base64 characters, which decode to three zero bytes. It passes as CA,
// certificate and private key alike, so Prepare is held to the framing, not to real certificate
// contents.
const char* kPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// Sets host, port, CA and a user name as the credential; protocol, device, cipher and digest stay
// at their defaults.
ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = "vpn.example";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "user";
  return c;
}

// Each line is 32 hex digits, 16 bytes, so 16 lines give the 256 bytes of a key and 15 give 240.
// LF and CR LF ends are mixed, and a blank line follows the fourth data line, to test the parser's
// tolerance.
std::string StaticKeyFile(int lines = 16) {
  std::string s = "#\n# 2048 bit OpenVPN static key\n#\r\n-----BEGIN OpenVPN Static key V1-----\r\n";
  for (int i = 0; i < lines; ++i) {
    s += "0123456789abcdef0123456789ABCDEF\r\n";
    if (i == 3) s += "\n";
  }
  return s + "-----END OpenVPN Static key V1-----\n";
}

TEST(OpenVPNConfig, NormalisesSpellings) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {NormalizeProto, " TCP4-Client ", "tcp"}, {NormalizeProto, "UDP", "udp"},
      {NormalizeProto, "", "udp"},              {NormalizeProto, "udp4", "udp"},
      {NormalizeProto, "tcp6", "tcp6"},         {NormalizeCipher, " aes-256-gcm ", "AES-256-GCM"},
      {NormalizeCipher, "", "AES-128-GCM"},     {NormalizeCipher, "aes-cbc", "AES-128-CBC"},
      {NormalizeAuth, "sha-1", "SHA1"},         {NormalizeAuth, "md5", "MD5"},
      {NormalizeAuth, "", "SHA256"},            {NormalizeCompLZO, "Adaptive", "yes"},
      {NormalizeCompLZO, "no", "no"},           {NormalizeCompLZO, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

// The first case breaks port, device and CA together and expects the port's error, which pins the
// order of the checks.
TEST(OpenVPNConfig, PrepareRefusesOutsideTheSubset) {
  struct Case {
    const char* name;
    void (*edit)(ClientConfig&);
    const char* error;
  } cases[] = {
      {"port 0 first", [](ClientConfig& c) { c.RemotePort = 0; c.Dev = "tap"; c.CA = ""; },
       "openvpn config requires remote host and port"},
      {"blank host", [](ClientConfig& c) { c.RemoteHost = "  "; },
       "openvpn config requires remote host and port"},
      {"tap", [](ClientConfig& c) { c.Dev = "TAP"; },
       "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"blank dev", [](ClientConfig& c) { c.Dev = "  "; },
       "unsupported openvpn dev \"\": only dev tun is supported"},
      {"tcp6", [](ClientConfig& c) { c.Proto = "tcp6"; },
       "unsupported openvpn proto \"tcp6\": only udp and tcp are supported"},
      {"bf-cbc", [](ClientConfig& c) { c.Cipher = "BF-CBC"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, "
       "AES-128-CBC, AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {"sha224", [](ClientConfig& c) { c.Auth = "SHA224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are "
       "supported"},
      {"blank ca", [](ClientConfig& c) { c.CA = " \n "; },
       "openvpn config requires inline <ca> block"},
      {"ca not pem", [](ClientConfig& c) { c.CA = "certificate"; }, "inline <ca> block is not PEM"},
      {"cert without key", [](ClientConfig& c) { c.Cert = kPEM; },
       "openvpn cert and key must both be set when using client certificate auth"},
      {"cert not pem", [](ClientConfig& c) { c.Cert = "x"; c.Key = kPEM; },
       "inline <cert> block is not PEM"},
      {"key not pem", [](ClientConfig& c) { c.Cert = kPEM; c.Key = "x"; },
       "inline <key> block is not PEM"},
      {"no credentials", [](ClientConfig& c) { c.Username = "  "; },
       "openvpn requires either cert+key or username (auth-user-pass)"},
      {"negative ping", [](ClientConfig& c) { c.PingInterval = -seconds(1); },
       "openvpn ping interval must be positive"},
      {"negative restart", [](ClientConfig& c) { c.PingRestart = -seconds(1); },
       "openvpn ping restart must be positive"},
      {"short key", [](ClientConfig& c) { c.TLSCrypt = StaticKeyFile(15); },
       "parse tls-crypt key: invalid static key length 240, expected 256 bytes"},
      {"bad hex", [](ClientConfig& c) { c.TLSCrypt = "zz"; },
       "parse tls-crypt key: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit cannot leak into the next.
    ClientConfig cfg = Valid();
    c.edit(cfg);
    Error e = cfg.Prepare();
    EXPECT_EQ(e.Text(), c.error) << c.name;
  }
}

TEST(OpenVPNConfig, PrepareAcceptsAndDecodes) {
  ClientConfig c = Valid();
  c.Proto = " TCP4-Client ";
  c.Cipher = "aes-cbc";
  c.Auth = "sha-1";
  c.CompLZO = "Adaptive";
  // The blanks must be trimmed, and the colons of an IPv6 host call for brackets before the port
  // is added.
  c.RemoteHost = " 2001:db8::1 ";
  c.RemotePort = 443;
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_EQ(c.Cipher, "AES-128-CBC");
  EXPECT_EQ(c.Auth, "SHA1");
  EXPECT_TRUE(c.LZO());
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_TRUE(c.TLSCryptKey.empty());

  // A key file with comments, blank lines, CR LF ends and the markers; blanks alone are no key.
  ClientConfig k = Valid();
  k.TLSCrypt = StaticKeyFile();
  ASSERT_FALSE(k.Prepare());
  ASSERT_EQ(k.TLSCryptKey.size(), 256u);
  EXPECT_EQ(k.TLSCryptKey[0], 0x01);
  // The second half of a data line is in upper case: its last pair, "EF", is byte 15, so this
  // covers upper-case digits.
  EXPECT_EQ(k.TLSCryptKey[15], 0xef);
  EXPECT_EQ(k.RemoteAddress(), "vpn.example:1194");
  ClientConfig blank = Valid();
  blank.TLSCrypt = " \n\t";
  ASSERT_FALSE(blank.Prepare());
  EXPECT_TRUE(blank.TLSCryptKey.empty());

  // Certificate and user name together; zero ping values.
  ClientConfig both = Valid();
  // A user name does not rule out a certificate: Valid() has set one already.
  both.Cert = both.Key = kPEM;
  ASSERT_FALSE(both.Prepare());
  EXPECT_FALSE(both.LZO());
}

TEST(OpenVPNConfig, KeyLengths) {
  struct Case {
    const char* cipher;
    size_t len;
  } cases[] = {{"AES-256-GCM", 32}, {"AES-256-CBC", 32}, {"CHACHA20-POLY1305", 32},
               {"AES-192-GCM", 24}, {"AES-192-CBC", 24}, {"AES-128-GCM", 16},
               {"AES-128-CBC", 16}, {"OTHER", 16}};
  for (const auto& c : cases) {
    // Prepare is not called, so the name is looked up as it stands; an unknown one gets 16.
    ClientConfig cfg;
    cfg.Cipher = c.cipher;
    EXPECT_EQ(cfg.DataCipherKeyLength(), c.len) << c.cipher;
  }
}

}  // namespace
}  // namespace torvane::transport::openvpn::config_test

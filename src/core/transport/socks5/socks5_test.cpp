/*
 * Drives the two handshakes, the address coding and the UDP datagram functions over byte strings
 * and compares the exact bytes, error texts and parsed values that come back. The handshake and
 * read tests give a ScriptConn all of the peer's bytes in advance; the code under test reads from
 * that script, and what it writes collects in conn.out. So one comparison of conn.out covers the
 * whole exchange in order, including that nothing more was sent after a failure. Tables of cases
 * hold the bulk of the checks, with SCOPED_TRACE naming the failing row, and smaller tests cover
 * error identity and boundary lengths.
 */
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "core/common/auth/auth.h"
#include "core/transport/socks5/script_conn_test.h"

namespace torvane::transport::socks5::socks5_test {
namespace {

using namespace std::literals;

using testing::Bytes;
using testing::ScriptConn;

// The server's own end of the connection, which the success reply announces to the client.
const net::Addr kLocal = net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 1080});
// kLocal in SOCKS form: type 1, four address bytes, then port 1080 as 4 * 256 + 56, that is 0x04
// 0x38.
const Bytes kLocalSocks = {1, 127, 0, 0, 1, 0x04, 0x38};
const Bytes kDest = {1, 10, 0, 0, 2, 0, 80};  // 10.0.0.2:80

// Encodes a type 3 address by hand, so that the expected bytes do not depend on the code under
// test. The length is cast to one byte without a check, so host must stay within 255 bytes. Taking
// a string_view lets a name carry a NUL byte, and port 443 becomes the bytes 1 and 187.
Bytes Name(std::string_view host, uint16_t port) {
  return Bytes{3, static_cast<uint8_t>(host.size())} + Bytes::Text(host) +
         Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// One scripted client. The input holds everything the client sends, back to back, so a row can
// also show that bytes after a refusal change nothing. The expected address, command and user are
// compared on failures too, because the result keeps what was parsed before the error.
struct ServerCase {
  const char* name;
  Bytes input;
  bool with_auth;
  Bytes want_out;
  std::string want_err;  // "" for success
  // An address that was never read prints as ":", so failing rows expect that text and not "".
  std::string want_addr;
  uint8_t want_cmd;
  std::string want_user;
};

// Every row starts a new connection and runs the server handshake once, with the authenticator or
// with a null pointer.
TEST(Socks5ServerHandshake, Cases) {
  auto users = auth::NewAuthenticator({{"alice", "secret"}});
  // Version 5, command 1 (CONNECT) and a zero reserved byte, followed by the destination. The
  // greeting is not part of it, so rows put one in front.
  const Bytes connect = Bytes{5, 1, 0} + kDest;
  const Bytes ok_reply = Bytes{5, 0, 0} + kLocalSocks;
  // A refusal still has the full shape of a reply: code 1, then an IPv4 address and a port that
  // are all zero.
  const Bytes general_failure = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  // Once a method is chosen its two-byte answer is already out, so later failures still expect {5,
  // 0} or {5, 2, ...} first. An unsupported command or address type then ends the exchange with no
  // further bytes, while a refused name or port 0 is followed by general_failure. Rows that stop
  // inside the sub-negotiation end with its status byte: 0 for accepted, 1 for refused.
  const ServerCase cases[] = {
      {"no auth connect", Bytes{5, 1, 0} + connect, false, Bytes{5, 0} + ok_reply, "",
       "10.0.0.2:80", 1, ""},
      {"version 4 greeting is served as 5", Bytes{4, 1, 0} + connect, false, Bytes{5, 0} + ok_reply,
       "", "10.0.0.2:80", 1, ""},
      {"insisting client without authenticator",
       Bytes{5, 1, 2} + Bytes{1, 3} + Bytes::Text("bob") + Bytes{2} + Bytes::Text("pw") +
           Bytes{5, 1, 0} + Name("example.com", 443),
       false, Bytes{5, 2, 1, 0} + ok_reply, "", "example.com:443", 1, "bob"},
      {"right password",
       Bytes{5, 2, 0, 2} + Bytes{1, 5} + Bytes::Text("alice") + Bytes{6} + Bytes::Text("secret") +
           connect,
       true, Bytes{5, 2, 1, 0} + ok_reply, "", "10.0.0.2:80", 1, "alice"},
      {"wrong password",
       Bytes{5, 1, 2} + Bytes{1, 5} + Bytes::Text("alice") + Bytes{3} + Bytes::Text("bad"), true,
       Bytes{5, 2, 1, 1}, "auth failed", ":", 0, "alice"},
      {"empty user name", Bytes{5, 1, 2, 1, 0}, true, Bytes{5, 2, 1, 1}, "auth failed", ":", 0, ""},
      {"empty password", Bytes{5, 1, 2, 1, 1, 'x', 0}, true, Bytes{5, 2, 1, 1}, "auth failed", ":",
       0, "x"},
      {"bind is not served", Bytes{5, 1, 0} + Bytes{5, 2, 0} + kDest, false, Bytes{5, 0},
       "SOCKS error: 7", "10.0.0.2:80", 2, ""},
      {"address type 5", Bytes{5, 1, 0} + Bytes{5, 1, 0, 5, 1, 2, 3}, false, Bytes{5, 0},
       "SOCKS error: 8", ":", 1, ""},
      {"udp associate answers with the local address", Bytes{5, 1, 0} + Bytes{5, 3, 0} + kDest,
       false, Bytes{5, 0} + ok_reply, "", "10.0.0.2:80", 3, ""},
      {"greeting cut short", Bytes{5}, false, Bytes{}, "unexpected EOF", ":", 0, ""},
      {"nothing at all", Bytes{}, false, Bytes{}, "EOF", ":", 0, ""},
      {"address cut short", Bytes{5, 1, 0} + Bytes{5, 1, 0, 3, 10, 'a'}, false, Bytes{5, 0},
       "unexpected EOF", ":", 1, ""},
      // The method is one the client offered, or 0xFF "no acceptable methods".
      {"no methods offered", Bytes{5, 0}, false, Bytes{5, 0xff}, "no acceptable methods", ":", 0,
       ""},
      {"only a private method", Bytes{5, 1, 0x80}, false, Bytes{5, 0xff}, "no acceptable methods",
       ":", 0, ""},
      {"only a private method to users", Bytes{5, 1, 0x80}, true, Bytes{5, 0xff},
       "no acceptable methods", ":", 0, ""},
      {"no authentication offered to users", Bytes{5, 1, 0} + connect, true, Bytes{5, 0xff},
       "no acceptable methods", ":", 0, ""},
      {"none preferred over user name without authenticator", Bytes{5, 2, 2, 0} + connect, false,
       Bytes{5, 0} + ok_reply, "", "10.0.0.2:80", 1, ""},
      {"user name offered beside a private method",
       Bytes{5, 2, 0x80, 2} + Bytes{1, 1, 'u', 1, 'p'} + connect, false,
       Bytes{5, 2, 1, 0} + ok_reply, "", "10.0.0.2:80", 1, "u"},
      {"sub-negotiation of another version",
       Bytes{5, 1, 2} + Bytes{5, 5} + Bytes::Text("alice") + Bytes{6} + Bytes::Text("secret") +
           connect,
       true, Bytes{5, 2, 1, 1}, "SOCKS version error", ":", 0, ""},
      // Names that readers split differently, and port 0, get reply 1 (general failure).
      {"NUL inside a name", Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("localhost\0.example"sv, 80),
       false, Bytes{5, 0} + general_failure,
       "SOCKS error: 1: invalid host name \"localhost\\x00.example\"", "localhost\0.example:80"s, 1,
       ""},
      {"NUL inside an address", Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("127.0.0\0.1x"sv, 80), false,
       Bytes{5, 0} + general_failure, "SOCKS error: 1: invalid host name \"127.0.0\\x00.1x\"",
       "127.0.0\0.1x:80"s, 1, ""},
      {"blank in a name", Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("a b.example", 80), false,
       Bytes{5, 0} + general_failure, "SOCKS error: 1: invalid host name \"a b.example\"",
       "a b.example:80", 1, ""},
      {"empty label", Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("a..example", 80), false,
       Bytes{5, 0} + general_failure, "SOCKS error: 1: invalid host name \"a..example\"",
       "a..example:80", 1, ""},
      {"connect to port 0", Bytes{5, 1, 0} + Bytes{5, 1, 0, 1, 10, 0, 0, 2, 0, 0}, false,
       Bytes{5, 0} + general_failure, "SOCKS error: 1: invalid port 0", "10.0.0.2:0", 1, ""},
      {"udp associate from port 0 is served", Bytes{5, 1, 0} + Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
       false, Bytes{5, 0} + ok_reply, "", "0.0.0.0:0", 3, ""},
      {"a fully qualified name", Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("example.com.", 443), false,
       Bytes{5, 0} + ok_reply, "", "example.com.:443", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script and the output belong to this row alone, so bytes left unread by one case cannot
    // reach the next.
    ScriptConn conn(c.input.v, kLocal);
    auto r = ServerHandshake(conn, c.with_auth ? users.get() : nullptr);
    // A result without an error has an empty text, which is why "" in the table stands for
    // success.
    EXPECT_EQ(r.err.Text(), c.want_err);
    EXPECT_EQ(conn.out, c.want_out.v);
    EXPECT_EQ(r.addr.String(), c.want_addr);
    // The command survives a later failure: the bind row expects 2 beside its error, while a row
    // that fails before the request expects 0.
    EXPECT_EQ(r.command, c.want_cmd);
    EXPECT_EQ(r.user, c.want_user);
  }
}

// Checks that callers can tell SOCKS errors apart by identity and by code, without comparing
// texts.
TEST(Socks5ServerHandshake, ErrorsCarryTheirCode) {
  ScriptConn bind((Bytes{5, 1, 0} + Bytes{5, 2, 0} + kDest).v, kLocal);
  auto r = ServerHandshake(bind, nullptr);
  // SocksError is called again here, so this passes only if equal codes give the same identity
  // across separate calls.
  EXPECT_TRUE(Is(r.err, SocksError(kErrCommandNotSupported)));
  EXPECT_EQ(SocksErrorCode(r.err), 7);
  EXPECT_EQ(SocksErrorCode(Error::New("SOCKS error: 7")), std::nullopt);  // same text, other error
  // A refused destination says why and still carries its code.
  ScriptConn refused((Bytes{5, 1, 0} + Bytes{5, 1, 0} + Name("a b", 80)).v, kLocal);
  EXPECT_EQ(SocksErrorCode(ServerHandshake(refused, nullptr).err), kErrGeneralFailure);
}

// The local address is the bare text "pipe", which has no port and so no SOCKS form. The handshake
// then fails with code 8 after the request was read, and the client has seen just the method
// answer.
TEST(Socks5ServerHandshake, UnencodableLocalAddressGetsNoReply) {
  ScriptConn conn((Bytes{5, 1, 0} + Bytes{5, 1, 0} + kDest).v,
                  net::Addr("pipe", std::string("pipe")));
  auto r = ServerHandshake(conn, nullptr);
  EXPECT_EQ(r.err.Text(), "SOCKS error: 8");
  EXPECT_EQ(conn.out, (Bytes{5, 0}).v);
}

// One scripted server. The expected output ends at the point where the client gives up, so it also
// shows which messages must not be sent.
struct ClientCase {
  const char* name;
  Bytes server;
  bool with_user;
  Bytes want_out;
  std::string want_err;
  std::string want_bound;
};

// The client offers exactly one method in its greeting: 0 without credentials, 2 with them. The
// request follows only after the server has accepted that method and, where used, the credentials.
TEST(Socks5ClientHandshake, Cases) {
  const Bytes request = Bytes{5, 1, 0} + Name("example.org", 80);
  const Bytes bound_reply = Bytes{5, 0, 0} + Bytes{1, 192, 0, 2, 1, 0x1f, 0x90};
  // Sub-negotiation version 1, then each credential behind its length byte: 3 for "bob", 2 for
  // "pw".
  const Bytes userpass = Bytes{1, 3} + Bytes::Text("bob") + Bytes{2} + Bytes::Text("pw");
  // The rejected row ends after the credentials and the method failures end after the greeting, so
  // no request goes out. A reply with status 5 is still a success for ClientHandshake, which hands
  // back the address it carried.
  const ClientCase cases[] = {
      {"no auth", Bytes{5, 0} + bound_reply, false, Bytes{5, 1, 0} + request, "", "192.0.2.1:8080"},
      {"user and password", Bytes{5, 2, 1, 0} + bound_reply, true,
       Bytes{5, 1, 2} + userpass + request, "", "192.0.2.1:8080"},
      {"rejected", Bytes{5, 2, 1, 1}, true, Bytes{5, 1, 2} + userpass, "rejected username/password",
       ""},
      {"server wants auth we lack", Bytes{5, 2}, false, Bytes{5, 1, 0}, "auth failed", ""},
      {"no acceptable method", Bytes{5, 0xff}, true, Bytes{5, 1, 2}, "SOCKS need auth", ""},
      {"wrong version", Bytes{4, 0}, false, Bytes{5, 1, 0}, "SOCKS version error", ""},
      {"failure status still gives the bound address",
       Bytes{5, 0} + Bytes{5, 5, 0} + Bytes{1, 0, 0, 0, 0, 0, 0}, false, Bytes{5, 1, 0} + request,
       "", "0.0.0.0:0"},
      {"reply cut short", Bytes{5, 0, 5, 0}, false, Bytes{5, 1, 0} + request, "unexpected EOF", ""},
  };
  const User bob{"bob", "pw"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn(c.server.v);
    auto r = ClientHandshake(conn, ParseAddr("example.org:80"), kCmdConnect,
                             c.with_user ? &bob : nullptr);
    EXPECT_EQ(r.error().Text(), c.want_err);
    EXPECT_EQ(conn.out, c.want_out.v);
    // The value exists only on success, so the bound address is read behind this check; for
    // failing rows want_bound stays unused.
    if (r.ok()) {
      EXPECT_EQ(r->String(), c.want_bound);
    }
  }
}

// Each loop value breaks the limit in one field, so both length checks are exercised. 256 is the
// smallest length that one byte cannot hold.
TEST(Socks5ClientHandshake, OverlongCredentialsAreRefusedBeforeWriting) {
  for (const User& u : {User{std::string(256, 'u'), "pw"}, User{"bob", std::string(256, 'p')}}) {
    // The script is a server that would accept the credentials, so the refusal can come only from
    // the client's own check.
    ScriptConn conn((Bytes{5, 2, 1, 0}).v);
    auto r = ClientHandshake(conn, ParseAddr("example.org:80"), kCmdConnect, &u);
    EXPECT_TRUE(Is(r.error(), ErrCredentialsTooLong));
    // Zero writes means that not even the greeting was sent; a check placed after the greeting
    // would fail here.
    EXPECT_EQ(conn.writes, 0);
  }
  // 255 bytes still fit their length byte.
  User edge{std::string(255, 'u'), std::string(255, 'p')};
  ScriptConn conn((Bytes{5, 2, 1, 0} + Bytes{5, 0, 0, 1, 1, 2, 3, 4, 0, 1}).v);
  EXPECT_TRUE(ClientHandshake(conn, ParseAddr("example.org:80"), kCmdConnect, &edge).ok());
}

// Goes from text to bytes and back. The lengths follow from the layout: IPv4 takes 1 + 4 + 2 = 7
// bytes, IPv6 takes 1 + 16 + 2 = 19, and "example.com" takes 1 + 1 + 11 + 2 = 15.
TEST(Socks5Addr, ParseAndPrint) {
  struct Case {
    std::string text;
    size_t want_len;  // 0: no address
    uint8_t want_type;
    std::string want_string;
  };
  // The two sides of the name limit: 255 bytes fill an address to 259 bytes, which is kMaxAddrLen,
  // and one byte more gives no address.
  const std::string name255(255, 'a'), name256(256, 'a');
  const Case cases[] = {
      {"1.2.3.4:80", 7, kAtypIPv4, "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", 7, kAtypIPv4, "1.2.3.4:80"},
      {"[2001:db8::1]:443", 19, kAtypIPv6, "[2001:db8::1]:443"},
      {"example.com:65535", 15, kAtypDomainName, "example.com:65535"},
      {name255 + ":1", 259, kAtypDomainName, name255 + ":1"},
      {name256 + ":1", 0, 0, ":"},
      {"example.com:65536", 0, 0, ":"},
      {"example.com:http", 0, 0, ":"},
      {"example.com", 0, 0, ":"},
      {"example.com:", 0, 0, ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Addr a = ParseAddr(c.text);
    EXPECT_EQ(a.size(), c.want_len);
    EXPECT_EQ(a.Type(), c.want_type);
    EXPECT_EQ(a.String(), c.want_string);
  }
}

// The two conversions differ for IPv4-mapped addresses and for missing input, so one cannot simply
// replace the other.
TEST(Socks5Addr, FromSocketAddresses) {
  auto mapped = *net::IP::Parse("::ffff:10.1.2.3");
  // The platform-address form unmaps, the address-with-port form keeps type 4.
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::TCP({mapped, 53})).Type(), kAtypIPv4);
  Addr std_form = AddrFromStdAddrPort({mapped, 53});
  EXPECT_EQ(std_form.Type(), kAtypIPv6);
  EXPECT_EQ(std_form.String(), "10.1.2.3:53");  // a mapped address prints dotted, no brackets
  EXPECT_EQ(AddrFromStdAddrPort({net::IP::V4(1, 2, 3, 4), 1}).Type(), kAtypIPv4);
  // A default AddrPort still becomes a full type 4 address of zeros, so callers cannot use empty()
  // to detect it. The invalid net::Addr below does give an empty one.
  Addr invalid = AddrFromStdAddrPort({});
  EXPECT_EQ(invalid.size(), 19u);
  EXPECT_EQ(invalid.String(), "[::]:0");
  EXPECT_TRUE(ParseAddrToSocksAddr(net::Addr()).empty());
  // A network that is neither TCP nor UDP goes through its text, which is parsed as host and port.
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr("custom", std::string("host.example:8080"))).String(),
            "host.example:8080");
}

// Covers input that ends too early, both where an address is split off a buffer and where raw
// bytes are wrapped without validation.
TEST(Socks5Addr, SplitAndMalformedBytes) {
  const Bytes ipv4 = {1, 1, 2, 3, 4, 0, 80};
  // The two trailing bytes are ignored, since the type alone fixes the length at 7.
  EXPECT_EQ(SplitAddr((ipv4 + Bytes{9, 9}).v).String(), "1.2.3.4:80");
  EXPECT_TRUE(SplitAddr({}).empty());
  EXPECT_TRUE(SplitAddr((Bytes{1, 1, 2, 3}).v).empty());
  // The length byte promises 10 name bytes but two follow.
  EXPECT_TRUE(SplitAddr((Bytes{3, 10, 'a', 'b'}).v).empty());
  EXPECT_TRUE(SplitAddr((Bytes{3}).v).empty());
  // Seven bytes would be enough for an IPv4 address, but type 9 has no known length.
  EXPECT_TRUE(SplitAddr((Bytes{9, 1, 2, 3, 4, 5, 6}).v).empty());
  // Bytes that do not hold what their type announces print as an empty pair and give no UDP
  // address, instead of being read past their end.
  EXPECT_EQ(Addr().String(), ":");
  EXPECT_EQ(Addr::FromBytes((Bytes{1, 1, 2}).v).String(), ":");
  // The name length 200 reaches far beyond the three bytes that follow it, so String has to
  // compare it with the stored size first.
  EXPECT_EQ(Addr::FromBytes((Bytes{3, 200, 'a', 0, 1}).v).String(), ":");
  EXPECT_EQ(Addr::FromBytes((Bytes{7, 0, 0}).v).String(), ":");
  EXPECT_FALSE(Addr::FromBytes((Bytes{4, 1}).v).UDPAddr().IsValid());
}

// Only literal addresses convert. A name is not resolved and gives an invalid net::Addr, as an
// empty address does.
TEST(Socks5Addr, UDPAddr) {
  EXPECT_EQ(ParseAddr("1.2.3.4:53").UDPAddr(), net::Addr::UDP({net::IP::V4(1, 2, 3, 4), 53}));
  EXPECT_EQ(ParseAddr("[2001:db8::1]:53").UDPAddr().String(), "[2001:db8::1]:53");
  EXPECT_FALSE(ParseAddr("example.com:53").UDPAddr().IsValid());
  EXPECT_FALSE(Addr().UDPAddr().IsValid());
}

// Each block uses its own connection to check both the result and how much of the stream was
// taken.
TEST(Socks5Addr, ReadAddrForms) {
  std::vector<uint8_t> buf(kMaxAddrLen);
  {
    // The extra byte 0xee stands for data after the address. Consuming it would lose the start of
    // whatever the peer sends next.
    ScriptConn c((Name("a.example", 8080) + Bytes{0xee}).v);
    auto r = ReadAddr(c, buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Addr::FromBytes(r.addr).String(), "a.example:8080");
    // 13 is the type, the length byte, nine name bytes and two port bytes.
    EXPECT_EQ(c.consumed(), 13u);  // nothing after the address is read
  }
  {
    ScriptConn c((Bytes{1, 1, 2, 3, 4, 0, 80}).v);
    // One byte below kMaxAddrLen. It would hold this 7-byte address easily, but the buffer is
    // judged by the longest possible address and refused before the stream is touched.
    std::vector<uint8_t> small(258);
    EXPECT_TRUE(Is(ReadAddr(c, small).err, errors::ShortBuffer));
    EXPECT_EQ(c.consumed(), 0u);
  }
  {
    ScriptConn c((Bytes{1, 1, 2}).v);
    auto r = ReadAddr(c, buf);
    EXPECT_TRUE(Is(r.err, errors::UnexpectedEOF));
    // 7 is the full length of an IPv4 address although the script holds three bytes, so the size
    // does not tell how much arrived.
    EXPECT_EQ(r.addr.size(), 7u);  // the part is given with the error
  }
  {
    ScriptConn c((Bytes{4} + Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}).v);
    auto a = ReadAddr0(c);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->String(), "[::1]:22");
  }
  {
    // An unknown type fails on its first byte, because without a known length nothing more can be
    // read.
    ScriptConn c((Bytes{6}).v);
    EXPECT_EQ(ReadAddr0(c).error().Text(), "SOCKS error: 8");
  }
}

// Decodes a table of datagrams, then encodes one and decodes it again.
TEST(Socks5UDP, DecodeAndEncode) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string want_err;
    std::string want_addr;
    size_t want_payload;
  };
  // The first three bytes are the two reserved ones and the fragment number, and the address
  // starts at the fourth. Each failing row breaks one part and expects the error for that part.
  const Case cases[] = {
      {"plain", Bytes{0, 0, 0, 1, 8, 8, 8, 8, 0, 53, 'q', 'r'}, "", "8.8.8.8:53", 2},
      {"empty payload", Bytes{0, 0, 0} + Name("dns.example", 53), "", "dns.example:53", 0},
      {"too short", Bytes{0, 0, 0, 1}, "insufficient length of packet", "", 0},
      {"reserved set", Bytes{0, 1, 0, 1, 8, 8, 8, 8, 0, 53}, "reserved fields should be zero", "",
       0},
      {"fragment", Bytes{0, 0, 1, 1, 8, 8, 8, 8, 0, 53}, "discarding fragmented payload", "", 0},
      {"name longer than the packet", Bytes{0, 0, 0, 3, 50, 'a', 'b'}, "failed to read UDP header",
       "", 0},
      {"unknown type", Bytes{0, 0, 0, 9, 1, 2, 3}, "failed to read UDP header", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPPacket p = DecodeUDPPacket(c.packet.v);
    EXPECT_EQ(p.err.Text(), c.want_err);
    // Address and payload are compared only for packets that decode; failing rows leave their
    // expected values blank.
    if (!p.err) {
      EXPECT_EQ(p.addr.String(), c.want_addr);
      EXPECT_EQ(p.payload.size(), c.want_payload);
    }
  }
  const uint8_t payload[] = {'h', 'i'};
  auto enc = EncodeUDPPacket(ParseAddr("1.2.3.4:5"), payload);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 5, 'h', 'i'}).v);
  // The payload of back is a view into the vector held by enc, so enc has to stay alive and
  // unchanged until the checks below are done.
  UDPPacket back = DecodeUDPPacket(*enc);
  EXPECT_EQ(back.addr, ParseAddr("1.2.3.4:5"));
  EXPECT_EQ(std::string(back.payload.begin(), back.payload.end()), "hi");
  // An empty address cannot be put in a header, so encoding reports an error and builds no packet.
  EXPECT_EQ(EncodeUDPPacket(Addr(), payload).error().Text(), "address is invalid");
}

}  // namespace
}  // namespace torvane::transport::socks5::socks5_test

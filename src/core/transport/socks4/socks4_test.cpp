/*
 * Runs the SOCKS4 server handshake over a table of scripted requests and compares the reply bytes,
 * error text, address, command and user id with the expected ones. Each row gets its own
 * ScriptConn, which reports end of stream after its input, so a truncated request ends in a read
 * error instead of waiting. The rows share one authenticator, which takes part only where the row
 * asks for it.
 */
#include "core/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "core/common/auth/auth.h"
#include "core/transport/socks5/script_conn_test.h"

namespace torvane::transport::socks4::socks4_test {
namespace {

using testing::Bytes;
using testing::ScriptConn;

// Builds a field as the wire carries it: the text and its closing zero, so an empty text is a
// single zero byte.
Bytes Field(std::string_view s) { return Bytes::Text(s) + Bytes{0}; }

TEST(Socks4ServerHandshake, Cases) {
  // An empty want_out means that no reply may be written, and an empty want_err means success.
  // want_addr is empty for requests that fail before the address is put together.
  struct Case {
    const char* name;
    Bytes input;
    bool with_auth;
    Bytes want_out;
    std::string want_err;
    std::string want_addr;
    uint8_t want_cmd;
    std::string want_user;
  };
  auto users = auth::NewAuthenticator({{"alice", ""}});  // asked with an empty password
  const Bytes v4 = {4, 1, 0, 80, 10, 0, 0, 2};
  const Bytes v4a = {4, 1, 0x01, 0xbb, 0, 0, 0, 7};
  // One text exactly at the field limit and one a byte over it.
  const std::string id256(256, 'i'), id257(257, 'i');
  const Case cases[] = {
      {"socks4", v4 + Field("me"), false, Bytes{0, 90, 0, 80, 10, 0, 0, 2}, "", "10.0.0.2:80", 1,
       "me"},
      {"0.0.0.0 is plain socks4", Bytes{4, 1, 0, 1, 0, 0, 0, 0} + Field(""), false,
       Bytes{0, 90, 0, 1, 0, 0, 0, 0}, "", "0.0.0.0:1", 1, ""},
      {"socks4a with a host", v4a + Field("") + Field("example.com"), false,
       Bytes{0, 90, 0x01, 0xbb, 0, 0, 0, 7}, "", "example.com:443", 1, ""},
      {"socks4a with an empty host", v4a + Field("u") + Field(""), false,
       Bytes{0, 90, 0x01, 0xbb, 0, 0, 0, 7}, "", "0.0.0.7:443", 1, "u"},
      {"socks4a with an IPv6 literal host", v4a + Field("") + Field("::1"), false,
       Bytes{0, 90, 0x01, 0xbb, 0, 0, 0, 7}, "", "[::1]:443", 1, ""},
      {"256-byte user id", v4 + Field(id256), false, Bytes{0, 90, 0, 80, 10, 0, 0, 2}, "",
       "10.0.0.2:80", 1, id256},
      {"257-byte user id", v4 + Field(id257), false, Bytes{}, "readUntilNull: data too long", "", 1,
       ""},
      {"257-byte host", v4a + Field("") + Field(id257), false, Bytes{},
       "readUntilNull: data too long", "", 1, ""},
      {"known user", v4 + Field("alice"), true, Bytes{0, 90, 0, 80, 10, 0, 0, 2}, "", "10.0.0.2:80",
       1, "alice"},
      {"unknown user still gets a reply", v4 + Field("mallory"), true,
       Bytes{0, 93, 0, 80, 10, 0, 0, 2},
       "request rejected because the client program and identd report different user-ids",
       "10.0.0.2:80", 1, "mallory"},
      {"bind", Bytes{4, 2, 0, 80, 10, 0, 0, 2} + Field(""), false, Bytes{}, "command not supported",
       "", 2, ""},
      {"version 5", Bytes{5, 1, 0, 80, 10, 0, 0, 2}, false, Bytes{}, "version code mismatched", "",
       0, ""},
      {"short request", Bytes{4, 1, 0}, false, Bytes{}, "unexpected EOF", "", 0, ""},
      {"user id without its zero", v4 + Bytes::Text("me"), false, Bytes{}, "EOF", "", 1, ""},
      // Names that readers split differently, and port 0, are refused with 91 and never dialled.
      {"control byte in a host", v4a + Field("") + Field("localhost\x01.example"), false,
       Bytes{0, 91, 0x01, 0xbb, 0, 0, 0, 7}, "invalid host name \"localhost\\x01.example\"",
       "localhost\x01.example:443", 1, ""},
      {"blank in a host", v4a + Field("") + Field("a b"), false,
       Bytes{0, 91, 0x01, 0xbb, 0, 0, 0, 7}, "invalid host name \"a b\"", "a b:443", 1, ""},
      {"empty label", v4a + Field("") + Field(".example"), false,
       Bytes{0, 91, 0x01, 0xbb, 0, 0, 0, 7}, "invalid host name \".example\"", ".example:443", 1,
       ""},
      {"port 0", Bytes{4, 1, 0, 0, 10, 0, 0, 2} + Field(""), false, Bytes{0, 91, 0, 0, 10, 0, 0, 2},
       "invalid port 0", "10.0.0.2:0", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn(c.input.v);
    // Without an authenticator any user id is granted.
    auto r = ServerHandshake(conn, c.with_auth ? users.get() : nullptr);
    // The end-of-stream texts differ by position: 3 of the 8 fixed bytes give "unexpected EOF",
    // while a one-byte field read that finds nothing gives "EOF".
    EXPECT_EQ(r.err.Text(), c.want_err);
    // The connection records whatever was written, so this also catches a reply where none is
    // expected.
    EXPECT_EQ(conn.out, c.want_out.v);
    EXPECT_EQ(r.addr, c.want_addr);
    EXPECT_EQ(r.command, c.want_cmd);
    EXPECT_EQ(r.user, c.want_user);
  }
}

}  // namespace
}  // namespace torvane::transport::socks4::socks4_test

// The ShadowsocksR client stack joins the connection conformance suite, against the test
// server's halves, for a few layerings that cover every obfuscation and protocol family.
#include "core/common/net/conntest/conntest.h"
#include "core/transport/ssr/protocol/server_test.h"

namespace torvane::transport::ssr::conn_conformance_test {
namespace {

net::conntest::ConnPair Make(std::string obfs, std::string protocol, std::string cipher) {
  testing::ServerOptions o;
  o.obfs = std::move(obfs);
  o.protocol = std::move(protocol);
  o.cipher = std::move(cipher);
  testing::Pair p = testing::Connect(o);
  return {p.client, p.server};
}

}  // namespace

CONN_CONFORMANCE(SSRTicketChain, {.make = [] {
                   return Make("tls1.2_ticket_auth", "auth_chain_a", "aes-256-cfb");
                 }});
CONN_CONFORMANCE(SSRHttpAES128, {.make = [] {
                   return Make("http_simple", "auth_aes128_md5", "chacha20-ietf");
                 }});
CONN_CONFORMANCE(SSRRandomHeadSHA1, {.make = [] {
                   return Make("random_head", "auth_sha1_v4", "dummy");
                 }});

}  // namespace torvane::transport::ssr::conn_conformance_test

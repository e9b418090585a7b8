// The SOCKS5 handshakes and address parsing over arbitrary bytes from a peer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/auth/auth.h"
#include "core/common/net/hostname.h"
#include "core/transport/socks5/socks5.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace socks5 = torvane::transport::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto users = auth::NewAuthenticator({{"user", "pass"}});
  const uint8_t mode = data[0];
  ++data;
  --size;

  {
    fuzzing::InputConn conn(data, size, mode);
    auto r = socks5::ServerHandshake(conn, (mode & 1) ? users.get() : nullptr);
    (void)r.addr.String();
    (void)r.addr.UDPAddr();
    // An accepted request names a host that every reader sees alike, and a connection a port.
    auto b = r.addr.bytes();
    if (!r.err && b.size() > 2 && b[0] == socks5::kAtypDomainName) {
      std::string_view name(reinterpret_cast<const char*>(b.data() + 2), b[1]);
      while (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (!net::IsValidHostName(name)) std::abort();
    }
    if (!r.err && r.command == socks5::kCmdConnect && b[b.size() - 2] == 0 && b[b.size() - 1] == 0)
      std::abort();
  }
  {
    // The same bytes as a server's answers to the client side.
    fuzzing::InputConn conn(data, size, mode);
    socks5::User user{"user", "pass"};
    auto r = socks5::ClientHandshake(conn, socks5::ParseAddr("example.com:443"),
                                     socks5::kCmdConnect, (mode & 2) ? &user : nullptr);
    if (r.ok()) (void)r->String();
  }
  {
    fuzzing::InputConn conn(data, size, mode);
    auto a = socks5::ReadAddr0(conn);
    if (a.ok()) (void)a->String();
    socks5::Addr split = socks5::SplitAddr({data, size});
    (void)split.String();
    (void)split.UDPAddr();
    (void)socks5::Addr::FromBytes({data, std::min<size_t>(size, socks5::kMaxAddrLen)}).String();
  }
  (void)socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size)).String();
  return 0;
}

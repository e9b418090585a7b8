#pragma once
// The Shadowsocks method service of the "ss" adapter and of the Shadowsocks servers: a method
// name (compared exactly) and a password to the streams and datagrams of that method, with the
// request (the target in SOCKS form) at the start of a stream and of every datagram.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::shadowsocks {

class Method;
using MethodPtr = std::shared_ptr<const Method>;

class Method {
 public:
  // "unknown method: NAME" for a name outside the method lists. clock (Unix seconds; the system
  // clock when empty) stamps and checks the 2022 methods' timestamps.
  static Result<MethodPtr> New(std::string_view name, std::string_view password,
                               std::function<int64_t()> clock = nullptr);

  // Whether name is "none", an AEAD method or a 2022 method: the families a server runs through
  // this service (the stream ciphers are left to the cipher table).
  static bool IsAeadFamily(std::string_view name);

  const std::string& Name() const { return name_; }

  // The client stream with the request written now (as its own chunk).
  Result<net::ConnPtr> DialConn(net::ConnPtr c, const socks5::Addr& dest) const;
  // The client stream whose request goes out in front of the first write.
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const socks5::Addr& dest) const;
  // Client datagrams through `server`: each one leaves with its destination inside; a read gives
  // the source the server put there.
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::Addr server) const;

  // The cipher under the method (the server side wraps its streams and datagrams with it).
  const core::CipherPtr& Cipher() const { return cipher_; }

  Method(std::string name, core::CipherPtr cipher)
      : name_(std::move(name)), cipher_(std::move(cipher)) {}

 private:
  std::string name_;
  core::CipherPtr cipher_;
};

}  // namespace torvane::transport::shadowsocks

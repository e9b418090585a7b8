/*
 * Builds the closures that edit a connection's metadata. Each factory moves its argument into the
 * lambda it returns, and no metadata changes until ApplyAdditions, or a direct call, runs that
 * lambda. A closure only copies from the value it owns, so one list can be applied to many
 * connections.
 */
#include "core/listener/inbound/addition.h"

namespace torvane::adapter::inbound {

namespace {

// The address and port an address object names, read the way a destination is read.
bool ReadAddr(const net::Addr& addr, net::IP& ip, uint16_t& port) {
  // The address is parsed into a scratch object, so the caller's metadata keeps its old values
  // when SetRemoteAddr reports an error, which is what a true result means here.
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

}  // namespace

void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const Addition& a : additions) {
    // Calling an empty std::function throws std::bad_function_call, so empty entries are skipped.
    if (a) a(m);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}

Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}

Addition WithDstAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

Addition WithSrcAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    net::IP ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, ip, port)) return;
    m.SrcIP = ip;
    m.SrcPort = port;
  };
}

Addition WithInAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    net::IP ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, ip, port)) return;
    m.InIP = ip;
    m.InPort = port;
  };
}

Addition Placeholder() {
  return [](constant::Metadata&) {};
}

}  // namespace torvane::adapter::inbound

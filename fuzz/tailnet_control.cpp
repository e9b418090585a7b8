// The coordination service's replies (register and map) and the node's DNS answers built from
// what a map may hold: arbitrary bytes must parse or be refused, never crash, and a parsed map's
// names must build a well-formed answer.
#include <cstdint>
#include <string_view>

#include "core/component/tailnet/control.h"
#include "core/component/tailnet/dns.h"

using namespace torvane;
using namespace torvane::tailnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)control::ParseRegisterReply(text);
  (void)control::ParseServiceURL(text);
  auto m = control::ParseMapReply(text);
  if (!m.ok()) return 0;
  std::vector<net::IP> ips;
  for (const auto& a : m->Addresses) ips.push_back(a.Addr());
  for (const auto& p : m->Peers) {
    for (const auto& a : p.Addresses) ips.push_back(a.Addr());
    auto b = BuildAnswer(p.Name + "." + m->Domain, 1, true, ips);
    if (b.size() < 12) __builtin_trap();
    b = BuildAnswer(p.Name, 28, true, ips);
    if (b.size() < 12) __builtin_trap();
  }
  return 0;
}

// The Sudoku server handshake over hostile first bytes: the legacy head, table probing with
// several tables, the record layer and the hello checks. Byte 0 seeds the read sizes, byte 1
// picks one or several tables. Whatever fails must hand back at most the bytes it was given,
// in order.
#include <cstdint>
#include <memory>

#include "core/transport/sudoku/handshake.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace sd = transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto config = [] {
    sd::ProtocolConfig c;
    c.key = "fuzz";
    c.aead_method = "chacha20-poly1305";
    c.tables = *sd::NewServerTablesWithCustomPatterns("fuzz", "prefer_entropy", "xppvvvvx", {});
    return c;
  }();
  static sd::ReplayProtector replay;
  sd::ProtocolConfig c = config;
  if (data[1] % 2) c.tables.resize(1);
  auto in = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  auto hs = sd::ServerHandshake(in, c, replay);
  if (!hs.ok()) {
    if (const auto* d = sd::Suspicious(hs.error())) {
      if (d->recorded.size() > size - 2) __builtin_trap();
      if (!std::equal(d->recorded.begin(), d->recorded.end(), data + 2)) __builtin_trap();
    }
    return 0;
  }
  (void)sd::ReadServerSession(hs->conn, hs->meta);
  return 0;
}

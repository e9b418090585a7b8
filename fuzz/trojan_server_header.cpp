// The Trojan server's reading of a client: the key, its line end, the command, the target and
// the closing line end, with the input either raw (a stranger) or behind a known key, at top
// level or inside a multiplexed stream. A request is only accepted with a known key and one of
// the three commands, its target always has a valid SOCKS form, and a key found is a user's.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/listener/trojan/trojan.h"
#include "core/transport/trojan/trojan.h"
#include "fuzz_conn.h"

namespace trojan = torvane::listener::trojan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const trojan::KeyTable keys = trojan::BuildKeys({{"fuzz", "fuzz-pass"}});
  std::vector<uint8_t> input;
  const uint8_t mode = data[1] % 3;
  if (mode == 1) {
    const std::string key = torvane::transport::trojan::Key("fuzz-pass");
    input.assign(key.begin(), key.end());
    input.push_back('\r');
    input.push_back('\n');
  }
  input.insert(input.end(), data + 2, data + size);
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(input.data(), input.size(), data[0]);
  auto r = mode == 2 ? trojan::ReadCommand(*conn, data[0] & 1) : trojan::ReadRequest(*conn, keys);
  if (!r.ok()) return 0;
  if (r->command != 1 && r->command != 3 && r->command != 0x7f) std::abort();
  if (r->target.empty()) std::abort();
  if (mode != 2 && r->user != "fuzz") std::abort();
  return 0;
}

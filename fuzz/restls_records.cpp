// The Restls client's reading of what its server sends: the read wrapper under the TLS engine
// during the handshake (ServerHello, the marked record and the rest), and the records after it,
// with tickets of the session among them. Byte 0 picks the read sizes; with byte 1 odd the rest
// is cut into records that carry valid auth headers (so that the data path and the commands
// are reached) before the client reads them, else it is the server's handshake.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/restls/conn.h"
#include "core/transport/restls/records.h"
#include "core/transport/restls/restls.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace rs = transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  if (data[1] % 2 == 0) {
    static const rs::ClientConfigPtr configs[2] = {
        *rs::NewClientConfig({"pw", "site.test", "tls13", "100~50<1,200", ""}),
        *rs::NewClientConfig({"pw", "site.test", "tls12", "", ""})};
    auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, seed);
    auto c = rs::NewRestls(Background(), conn, configs[data[0] >> 7]);
    if (c.ok()) {
      uint8_t buf[4096];
      for (int i = 0; i < 1000; ++i)
        if ((*c)->Read(buf).err) break;
    }
    return 0;
  }
  // Records sealed as the front seals them, pieces of the input between them raw.
  static const uint8_t kRandom[32] = {1, 2, 3};
  const rs::ByteView random(kRandom, sizeof(kRandom));
  auto key = std::make_shared<const rs::Key>("pw");
  rs::Sealer seal(key, random, false);
  std::vector<uint8_t> wire;
  for (size_t pos = 2; pos < size;) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    if (data[pos] & 0x80) {
      wire.insert(wire.end(), data + pos, data + pos + n);
    } else {
      // The low bits of the next byte choose a command, good or not.
      const uint16_t command = pos + 1 < size && (data[pos + 1] & 3) == 0
                                   ? static_cast<uint16_t>(data[pos + 1] << 4)
                                   : rs::kCommandNone;
      seal.Seal(rs::ByteView(data + pos, n), static_cast<size_t>(data[pos] % 7), command, wire);
    }
    pos += n;
  }
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(wire.data(), wire.size(), seed);
  rs::ConnConfig c;
  c.reader = std::make_shared<transport::shadowtls::RecordReader>(conn);
  c.key = key;
  c.server_random.assign(random.begin(), random.end());
  c.client = true;
  rs::Conn reader(std::move(c));
  uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i)
    if (reader.Read(buf).err) break;
  return 0;
}

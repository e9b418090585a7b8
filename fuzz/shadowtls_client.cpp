// The ShadowTLS client's reading of what its server sends: the read wrapper under the TLS
// engine during the handshake (ServerHello, marked and unmarked records), and the tagged data
// records after it, with left-over handshake records among them. Byte 0 picks the version and
// the read sizes; with byte 1 odd the rest is cut into data records that carry valid tags (so
// that the data path is reached) before it is read back, else it is the server's handshake.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/shadowtls/data_conn.h"
#include "core/transport/shadowtls/records.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace st = transport::shadowtls;

namespace {

// Keeps what is written.
class Capture final : public net::Conn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
  net::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  if (data[1] % 2 == 0) {
    st::ShadowTLSOption o;
    o.Version = 1 + data[0] % 3;
    o.Password = "pw";
    o.Host = "site.test";
    o.SkipCertVerify = true;
    auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, seed);
    auto c = st::NewShadowTLS(Background(), conn, o);
    if (c.ok()) {
      uint8_t buf[4096];
      for (int i = 0; i < 1000; ++i)
        if ((*c)->Read(buf).err) break;
    }
    return 0;
  }
  // Data records tagged as the front tags them, pieces of the input between them raw.
  static const uint8_t kRandom[32] = {1, 2, 3};
  const st::ByteView random(kRandom, sizeof(kRandom));
  auto capture = std::make_shared<Capture>();
  st::DataConnConfig w;
  w.reader = std::make_shared<st::RecordReader>(capture);
  w.write_mac = st::SeededMac("pw", random, "S");
  st::DataConn writer(std::move(w));
  for (size_t pos = 2; pos < size;) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    if (data[pos] & 0x80)
      capture->Write(std::span<const uint8_t>(data + pos, n));
    else if (!writer.Write(std::span<const uint8_t>(data + pos, n)).err)
      writer.Flush();  // its records reach the capture before the raw pieces after them
    pos += n;
  }
  auto conn =
      std::make_shared<fuzzing::OwnedInputConn>(capture->out.data(), capture->out.size(), seed);
  st::DataConnConfig r;
  r.reader = std::make_shared<st::RecordReader>(conn);
  r.read_mac = st::SeededMac("pw", random, "S");
  r.leftover_mac = st::SeededMac("pw", random, "");
  r.write_mac = st::SeededMac("pw", random, "C");
  st::DataConn reader(std::move(r));
  uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i)
    if (reader.Read(buf).err) break;
  return 0;
}

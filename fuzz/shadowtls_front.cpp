// The ShadowTLS front over a hostile client and a hostile handshake server: the client's hello
// and records, the server's ServerHello and records, through every version's relay and switch.
// Byte 0 picks the version and the read sizes, byte 1 (odd) signs the hello's session id with
// the password so that version 3 gets past its check, bytes 2-3 give the client part's length;
// the rest after the client part is what the handshake server sends.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/shadowtls/records.h"
#include "core/transport/shadowtls/service.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace st = transport::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t client_len = std::min<size_t>(size - 4, data[2] << 8 | data[3]);
  std::vector<uint8_t> client(data + 4, data + 4 + client_len);
  std::vector<uint8_t> server(data + 4 + client_len, data + size);
  if (data[1] % 2 && client.size() > st::kHeaderSize) {
    const size_t len = static_cast<size_t>(client[3]) << 8 | client[4];
    if (client.size() >= st::kHeaderSize + len) {
      std::span<const uint8_t> record(client.data(), st::kHeaderSize + len);
      if (auto hello = st::ParseClientHelloRecord(record); hello && hello->session_id_offset) {
        std::span<const uint8_t> message = record.subspan(st::kHeaderSize);
        st::Bytes id = st::V3SessionId("pw", message);
        std::copy(id.begin(), id.end(), client.begin() + hello->session_id_offset);
      }
    }
  }
  st::ServiceConfig sc;
  sc.Version = 1 + data[0] % 3;
  sc.Password = "pw";
  sc.Users = {{"u", "user pw"}};
  sc.StrictMode = data[0] & 0x10;
  sc.Wildcard = st::WildcardSNI::All;
  const uint8_t seed = data[0];
  sc.Handshake.Host = "127.0.0.1";
  sc.Handshake.Port = 443;
  sc.Handshake.Dial = [&server, seed](const ContextPtr&, const std::string&, uint16_t) {
    return Result<net::ConnPtr>(
        std::make_shared<fuzzing::OwnedInputConn>(server.data(), server.size(), seed));
  };
  sc.Handler = [](const ContextPtr&, net::ConnPtr c, const std::string&) {
    uint8_t buf[4096];
    for (int i = 0; i < 1000; ++i)
      if (c->Read(buf).err) break;
    c->Close();
  };
  auto service = st::Service::New(sc);
  if (!service.ok()) __builtin_trap();
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(client.data(), client.size(), seed);
  (*service)->NewConnection(Background(), conn);
  return 0;
}

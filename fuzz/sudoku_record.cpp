// The Sudoku record reader and the KIP messages above it, as a server meets them: byte 0 seeds
// the read sizes, byte 1 picks the method; the rest is records. Each opened record is read as
// KIP messages and both hello decoders; a record that fails stops the stream.
#include <cstdint>
#include <memory>

#include "core/transport/sudoku/protocol.h"
#include "core/transport/sudoku/record.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace sd = transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* methods[] = {"none", "aes-128-gcm", "chacha20-poly1305"};
  auto in = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  std::vector<uint8_t> key(32, 0x42);
  auto rc = sd::RecordConn::New(in, methods[data[1] % 3], key, key);
  if (!rc.ok()) return 0;
  for (int i = 0; i < 1000; i++) {
    auto m = sd::ReadKIPMessage(**rc);
    if (!m.ok()) break;
    (void)sd::DecodeKIPClientHelloPayload(m->payload);
    (void)sd::DecodeKIPServerHelloPayload(m->payload);
    (void)sd::DecodeAddress(m->payload);
  }
  return 0;
}

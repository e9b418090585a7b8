// Sudoku multiplexer frames and UDP-over-stream frames from a hostile peer: byte 0 seeds the
// read sizes, byte 1 picks the side (even: server session, odd: client session, 3 mod 4: UoT
// packet reads). Every accepted stream is read to its end.
#include <cstdint>
#include <memory>
#include <thread>

#include "core/common/runtime/task.h"
#include "core/transport/sudoku/mux.h"
#include "core/transport/sudoku/uot.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace sd = transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto in = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  if (data[1] % 4 == 3) {
    sd::UoTPacketConn pc(in);
    std::vector<uint8_t> buf(1 + data[0] % 2000);
    for (int i = 0; i < 10000; i++) {
      net::Addr from;
      auto r = pc.ReadFrom(buf, from);
      if (r.err && !(r.err == errors::ShortBuffer)) break;
    }
    return 0;
  }
  if (data[1] % 2 == 0) {
    auto server = sd::MultiplexServer::Accept(in);
    if (!server.ok()) return 0;
    for (;;) {
      auto s = (*server)->AcceptTCP();
      if (!s.ok()) break;
      uint8_t buf[4096];
      while (!s->conn->Read(buf).err) {
      }
      s->conn->Close();
    }
    (*server)->Close();
  } else {
    auto client = sd::MultiplexClient::Start(in);
    if (!client.ok()) return 0;
    auto s = (*client)->Dial(Background(), "example.com:80");
    if (s.ok()) {
      uint8_t buf[4096];
      while (!(*s)->Read(buf).err) {
      }
    }
    (*client)->Close();
  }
  WaitTasksIdle(After(std::chrono::seconds(5)));
  return 0;
}

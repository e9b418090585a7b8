// Loopback throughput of Relay between plain sockets and between BufferedConn wrappers (with
// bytes peeked ahead, as a listener leaves them). The wrapped case should match the plain one:
// once the peeked bytes are handed on, the copier looks through the wrappers and keeps the
// splice path. The "splice" counter shows how many copy directions took it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/common/net/bufconn.h"
#include "core/common/net/copy.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"

namespace {

using namespace torvane;
using net::ConnPtr;

std::pair<ConnPtr, ConnPtr> TCPPair() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto acc = accepted.get();
  (*ln)->Close();
  return {*dialed, *acc};
}

void RunRelay(benchmark::State& state, bool wrapped) {
  constexpr size_t kPerIteration = 8 << 20;
  auto [client, left_raw] = TCPPair();
  auto [right_raw, sink] = TCPPair();
  ConnPtr left = left_raw, right = right_raw;
  if (wrapped) {
    uint8_t hello[4] = {'h', 'e', 'a', 'd'};
    client->Write(hello);
    auto l = net::NewBufferedConn(left_raw);
    l->Peek(4);
    left = l;
    right = net::NewBufferedConn(right_raw);
  }
  uint64_t splices_before = net::SpliceCopyCount();
  std::thread relay([&] { net::Relay(left, right); });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(256 << 10, 'x');
    while (!stop.load(std::memory_order_relaxed))
      if (client->Write(chunk).err) return;
  });
  std::vector<uint8_t> buf(256 << 10);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kPerIteration) {
      auto r = sink->Read(buf);
      got += r.n;
      if (r.err) {
        state.SkipWithError("relay ended early");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  stop = true;
  client->Close();
  sink->Close();
  writer.join();
  relay.join();
  state.counters["splice"] = static_cast<double>(net::SpliceCopyCount() - splices_before);
}

void BM_RelayPlainSockets(benchmark::State& state) { RunRelay(state, false); }
void BM_RelayBufferedConns(benchmark::State& state) { RunRelay(state, true); }

BENCHMARK(BM_RelayPlainSockets)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayBufferedConns)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

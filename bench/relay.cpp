// Loopback relay throughput, three ways in one run, 1 GiB each:
//   Direct     sender -> socket pair -> receiver (the ceiling: no relay at all)
//   Loop32K    sender -> pair A -> 32 KiB read/write loop -> pair B -> receiver
//   Copy       sender -> pair A -> net::Copy (splice between the sockets) -> pair B -> receiver
// Figures: bytes_per_second (wall clock), cpu_cores (process CPU time over wall time, all
// threads) and cpu_s_per_GiB (process CPU seconds spent per GiB moved). Nothing is asserted.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/net/copy.h"
#include "core/common/net/socket.h"

namespace {

using namespace torvane;
using net::ConnPtr;

constexpr int64_t kChunkBytes = 256LL << 20;  // per iteration
constexpr int kIterations = 4;                // 1 GiB per benchmark

std::pair<ConnPtr, ConnPtr> TCPPair() {
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = net::Dial(Background(), "tcp4", (*ln)->Address().String());
  auto acc = accepted.get();
  (*ln)->Close();
  return {*dialed, *acc};
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Reads until the end of the stream, publishing the running count.
class Receiver {
 public:
  explicit Receiver(ConnPtr c) : conn_(std::move(c)), thread_([this] { Run(); }) {}
  ~Receiver() { thread_.join(); }
  void WaitFor(int64_t total) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= total || ended_; });
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      net::IoResult r = conn_->Read(buf);
      std::lock_guard lock(mu_);
      received_ += static_cast<int64_t>(r.n);
      if (r.err) ended_ = true;
      cv_.notify_all();
      if (r.err) return;
    }
  }
  ConnPtr conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t received_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

enum class Mode { kDirect, kLoop32K, kCopy };

void RelayLoop32K(const ConnPtr& dst, const ConnPtr& src) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    net::IoResult r = src->Read(buf);
    if (r.n > 0 && dst->Write(std::span<const uint8_t>(buf.data(), r.n)).err) return;
    if (r.err) return;
  }
}

void Run(benchmark::State& state, Mode mode) {
  auto [a_out, a_in] = TCPPair();
  ConnPtr sink_side = a_in;
  ConnPtr b_out, b_in;
  std::thread relay;
  if (mode != Mode::kDirect) {
    std::tie(b_out, b_in) = TCPPair();
    sink_side = b_in;
    relay = std::thread([&, a_in = a_in, b_out = b_out] {
      if (mode == Mode::kCopy)
        (void)net::Copy(b_out, a_in);
      else
        RelayLoop32K(b_out, a_in);
      net::CloseWrite(b_out);
    });
  }
  std::vector<uint8_t> chunk(1 << 20, 0x42);
  int64_t sent = 0;
  {
    Receiver receiver(sink_side);
    double cpu0 = ProcessCpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      int64_t target = sent + kChunkBytes;
      while (sent < target) {
        if (a_out->Write(chunk).err) {
          state.SkipWithError("write failed");
          break;
        }
        sent += static_cast<int64_t>(chunk.size());
      }
      receiver.WaitFor(sent);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double cpu = ProcessCpuSeconds() - cpu0;
    state.SetBytesProcessed(sent);
    state.counters["cpu_cores"] = cpu / wall;
    state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(sent) / (1 << 30));
    net::CloseWrite(a_out);
    if (relay.joinable()) relay.join();
  }
  a_out->Close();
  a_in->Close();
  if (b_out) {
    b_out->Close();
    b_in->Close();
  }
}

void BM_Direct(benchmark::State& s) { Run(s, Mode::kDirect); }
void BM_Loop32K(benchmark::State& s) { Run(s, Mode::kLoop32K); }
void BM_Copy(benchmark::State& s) {
  uint64_t before = net::SpliceCopyCount();
  Run(s, Mode::kCopy);
  s.counters["splice_copies"] = static_cast<double>(net::SpliceCopyCount() - before);
}

BENCHMARK(BM_Direct)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop32K)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The Sudoku codecs in memory, beside the AEAD they sit under: the classic codec (default and
// zero padding), the packed downlink, the record layer (AES-128-GCM, as the Shadowsocks
// aes-128-gcm pair seals), and the table build. Bytes per second are of payload.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/record.h"

using namespace torvane;
namespace sd = transport::sudoku;

namespace {

// Writes go to a buffer; reads serve it back.
class Loop final : public net::Conn {
 public:
  std::vector<uint8_t> buf;
  size_t off = 0;
  net::IoResult Read(std::span<uint8_t> p) override {
    if (off == buf.size()) return {0, errors::EOF_};
    size_t n = std::min(p.size(), buf.size() - off);
    std::copy_n(buf.begin() + static_cast<ptrdiff_t>(off), n, p.begin());
    off += n;
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    buf.insert(buf.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  void Reset() {
    buf.clear();
    off = 0;
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// 64 KiB of every byte value in a fixed pseudo-random order, so that decoding meets the groups of
// the whole table as real traffic does (one repeated byte would keep a few in cache).
std::vector<uint8_t> Payload() {
  std::vector<uint8_t> data(64 << 10);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

const sd::TablePtr& Table() {
  static const sd::TablePtr t = *sd::NewTableWithCustom("bench", "prefer_entropy", "");
  return t;
}

std::unique_ptr<net::Conn> Make(bool packed, net::ConnPtr c, int pad_min, int pad_max) {
  if (packed) return std::make_unique<sd::PackedConn>(c, Table(), pad_min, pad_max);
  return std::make_unique<sd::Conn>(c, Table(), pad_min, pad_max, false);
}

void RoundTrip(benchmark::State& state, bool packed, int pad_min, int pad_max) {
  auto loop = std::make_shared<Loop>();
  auto w = Make(packed, loop, pad_min, pad_max);
  auto r = Make(packed, loop, 0, 0);
  net::Conn& writer = *w;
  net::Conn& reader = *r;
  std::vector<uint8_t> data = Payload(), out(64 << 10);
  for (auto _ : state) {
    loop->Reset();
    writer.Write(data);
    size_t got = 0;
    while (got < data.size()) got += reader.Read(std::span(out).subspan(got)).n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// One side alone: the writer encoding into a cleared buffer, or the reader decoding one encoding
// served again and again.
void EncodeOnly(benchmark::State& state, bool packed, int pad_min, int pad_max) {
  auto loop = std::make_shared<Loop>();
  auto w = Make(packed, loop, pad_min, pad_max);
  std::vector<uint8_t> data = Payload();
  for (auto _ : state) {
    loop->Reset();
    w->Write(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void DecodeOnly(benchmark::State& state, bool packed, int pad_min, int pad_max) {
  auto loop = std::make_shared<Loop>();
  auto w = Make(packed, loop, pad_min, pad_max);
  auto r = Make(packed, loop, 0, 0);
  std::vector<uint8_t> data = Payload(), out(64 << 10);
  w->Write(data);
  for (auto _ : state) {
    loop->off = 0;
    size_t got = 0;
    while (got < data.size()) got += r->Read(std::span(out).subspan(got)).n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ClassicDefaultPadding(benchmark::State& s) { RoundTrip(s, false, 10, 30); }
void BM_ClassicEncode(benchmark::State& s) { EncodeOnly(s, false, 10, 30); }
void BM_ClassicDecode(benchmark::State& s) { DecodeOnly(s, false, 10, 30); }
void BM_PackedEncode(benchmark::State& s) { EncodeOnly(s, true, 10, 30); }
void BM_PackedDecode(benchmark::State& s) { DecodeOnly(s, true, 10, 30); }
void BM_ClassicZeroPadding(benchmark::State& s) { RoundTrip(s, false, 0, 0); }
void BM_PackedDefaultPadding(benchmark::State& s) { RoundTrip(s, true, 10, 30); }
void BM_PackedZeroPadding(benchmark::State& s) { RoundTrip(s, true, 0, 0); }

void BM_RecordAes128Gcm(benchmark::State& state) {
  auto loop = std::make_shared<Loop>();
  std::vector<uint8_t> key(32, 7);
  auto w = *sd::RecordConn::New(loop, "aes-128-gcm", key, key);
  auto r = *sd::RecordConn::New(loop, "aes-128-gcm", key, key);
  std::vector<uint8_t> data(64 << 10, 0x5A), out(64 << 10);
  for (auto _ : state) {
    loop->Reset();
    w->Write(data);
    size_t got = 0;
    while (got < data.size()) got += r->Read(std::span(out).subspan(got)).n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TableBuild(benchmark::State& state) {
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(sd::NewTableWithCustom(std::to_string(i++), "prefer_entropy", ""));
}

}  // namespace

BENCHMARK(BM_ClassicDefaultPadding);
BENCHMARK(BM_ClassicZeroPadding);
BENCHMARK(BM_ClassicEncode);
BENCHMARK(BM_ClassicDecode);
BENCHMARK(BM_PackedDefaultPadding);
BENCHMARK(BM_PackedZeroPadding);
BENCHMARK(BM_PackedEncode);
BENCHMARK(BM_PackedDecode);
BENCHMARK(BM_RecordAes128Gcm);
BENCHMARK(BM_TableBuild);
BENCHMARK_MAIN();

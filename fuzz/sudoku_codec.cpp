// The Sudoku classic and packed decoders over hostile wire bytes: byte 0 seeds the read sizes,
// byte 1 picks the codec and table type, byte 2 the reader's buffer size. Every read ends in
// bytes, a map miss or the end of the input; nothing may grow past what the input can give, and
// the vector paths decode exactly as the portable one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/sudoku/codec.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace sd = transport::sudoku;

namespace {

struct Decoded {
  std::vector<uint8_t> bytes;
  std::string err;
  size_t recorded = 0;
};

Decoded Decode(const uint8_t* data, size_t size, const sd::TablePtr& table) {
  auto in = std::make_shared<fuzzing::OwnedInputConn>(data + 3, size - 3, data[0]);
  std::unique_ptr<net::Conn> reader;
  if (data[1] & 0x80)
    reader = std::make_unique<sd::PackedConn>(in, table, 0, 0);
  else
    reader = std::make_unique<sd::Conn>(in, table, 0, 0, (data[1] & 0x40) != 0);
  std::vector<uint8_t> buf(1 + data[2] % 200);
  Decoded out;
  for (int i = 0; i < 100000; i++) {
    auto r = reader->Read(buf);
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      out.err = r.err.Text();
      break;
    }
  }
  if (auto* c = dynamic_cast<sd::Conn*>(reader.get()))
    out.recorded = c->GetBufferedAndRecorded().size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const sd::TablePtr tables[3] = {
      *sd::NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *sd::NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *sd::NewTableWithCustom("fuzz", "prefer_entropy", "xppvvvvx"),
  };
  const sd::TablePtr& table = tables[data[1] % 3];
  // Every vector path must decode exactly as the portable one.
  sd::LimitCodecVectorLevel(sd::VectorLevel::kPortable);
  const Decoded want = Decode(data, size, table);
  if (want.bytes.size() > size) __builtin_trap();  // a decoder never makes more than it was given
  if (want.recorded > size) __builtin_trap();
  for (auto level : {sd::VectorLevel::kSSSE3, sd::VectorLevel::kAVX2}) {
    sd::LimitCodecVectorLevel(level);
    const Decoded got = Decode(data, size, table);
    if (got.bytes != want.bytes || got.err != want.err || got.recorded != want.recorded)
      __builtin_trap();
  }
  return 0;
}

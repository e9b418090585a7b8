// The AnyTLS server's first read: the preface (password digest, padding length, padding)
// parsed against a user table, then the bytes behind it run as the start of a server session.
// Byte 0 seeds the read sizes of the session; the input's first bytes stand in for the digest
// when byte 1 is odd (so that fuzzing gets past the lookup), the rest is the first read.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/listener/anytls/anytls.h"
#include "core/transport/anytls/session.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace at = transport::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const listener::anytls::UserMap users = listener::anytls::BuildUsers({{"u", "pw"}});
  std::vector<uint8_t> first;
  if (data[1] % 2) first.assign(users.begin()->first.begin(), users.begin()->first.end());
  first.insert(first.end(), data + 2, data + size);
  if (first.size() > listener::anytls::kFirstReadSize)
    first.resize(listener::anytls::kFirstReadSize);
  auto p = listener::anytls::ParsePreface(first, users);
  if (!p) return 0;
  if (p->end > first.size()) __builtin_trap();
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(first.data() + p->end,
                                                        first.size() - p->end, data[0]);
  auto session = at::Session::NewServer(conn, at::NewDefaultPaddingCell(), [](at::StreamPtr s) {
    uint8_t buf[1024];
    for (int i = 0; i < 1000; ++i)
      if (s->Read(buf).err) break;
    s->Close();
  });
  session->Run();
  session->Close();
  return 0;
}

// What an SSH server (or a configuration) hands the client: the first byte picks the parser.
// 0: an authorized-keys line, as "host-key" holds it; 1: a public key in wire form;
// otherwise the server's side of the handshake (version lines, clear packets, KEXINIT, the key
// exchange reply), read from the rest with reads of varying sizes.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/transport/ssh/client.h"
#include "core/transport/ssh/kex.h"
#include "fuzz/fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0]) {
    case 0: (void)transport::ssh::ParseAuthorizedKey(rest); break;
    case 1:
      (void)transport::ssh::ParsePublicKeyBlob({data + 2, size - 2});
      (void)transport::ssh::KexInit::Parse({data + 2, size - 2});
      break;
    default: {
      auto config = std::make_shared<transport::ssh::ClientConfig>();
      config->user = "fuzz";
      config->password = "fuzz";
      auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[1]);
      auto c = transport::ssh::Client::Connect(conn, config);
      if (c.ok()) (*c)->Close();
    }
  }
  return 0;
}

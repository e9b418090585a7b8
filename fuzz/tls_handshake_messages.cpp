// The TLS engine's parsers of the server's handshake messages, and the inflation of a
// compressed certificate, over arbitrary bytes. The first byte picks the message kind.
#include <cstdint>
#include <cstdlib>

#include "core/component/tls/messages.h"

using namespace torvane;
using namespace torvane::tls;

// The first byte modulo 8 picks one parser, so 0x0A reaches case 2, and that parser sees only the
// bytes after it. Refusing the input is a normal result; only an accepted message that breaks a
// rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView body(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto sh = ParseServerHello(body);
      // An empty session id is allowed; 33 bytes is not.
      if (sh.ok() && (sh->random.size() != 32 || sh->session_id.size() > 32)) std::abort();
      break;
    }
    case 1: (void)ParseEncryptedExtensions(body); break;
    case 2: {
      auto c = ParseCertificateMsg(body);
      if (c.ok())
        for (const auto& e : c->entries)
          if (e.der.empty()) std::abort();
      break;
    }
    case 3: {
      auto c = ParseCompressedCertificate(body);
      if (c.ok()) {
        auto d = DecompressCertificate(*c, 1 << 16);
        // Inflation may fail, but a success must yield exactly the length the message announced.
        if (d.ok() && d->size() != c->uncompressed_length) std::abort();
      }
      break;
    }
    case 4: (void)ParseCertificateVerify(body); break;
    case 5: {
      auto r = ParseCertificateRequest(body);
      if (r.ok() && r->signature_schemes.empty()) std::abort();
      break;
    }
    case 6: (void)ParseNewSessionTicket(body); break;
    case 7: {
      uint8_t type;
      ByteView b;
      // The 4 bytes are the handshake header, type and 24-bit length, so a 10-byte input may only
      // split into a 6-byte body.
      if (SplitMessage(body, type, b) && b.size() + 4 != body.size()) std::abort();
      break;
    }
  }
  return 0;
}

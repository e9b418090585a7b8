// The streaming multipart parser over arbitrary bytes fed in pieces of varying size: the parts
// it reports hold no more bytes than arrived.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/bridge/multipart.h"

using namespace torvane;
using namespace torvane::app::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = data[0] % 64 + 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t seen = 0;
  MultipartParser parser("fuzzb", {[&](const PartHead& h) { return Error(); },
                                   [&](std::string_view d) {
                                     seen += d.size();
                                     return Error();
                                   },
                                   [&] { return Error(); }});
  for (size_t i = 0; i < body.size(); i += step)
    if (parser.Feed(std::string_view(body).substr(i, step))) break;
  (void)parser.Finish();
  if (seen > body.size()) std::abort();
  (void)MultipartBoundary(body);
  return 0;
}

// The restls-script text of a configuration: parsed, and its steps drawn for a connection;
// a script that parses never gives a record past the TLS limit or below the auth header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/restls/records.h"
#include "core/transport/restls/script.h"

using namespace torvane;
namespace rs = transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = rs::Script::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) return 0;
  for (const rs::ScriptStep& step : s->ForConnection())
    if (step.size < rs::kAuthHeaderSize || step.size > rs::kMaxRecordBody) std::abort();
  return 0;
}

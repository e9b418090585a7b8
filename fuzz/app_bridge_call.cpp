// Calls of the page over arbitrary JSON: the argument list is converted for methods of every
// parameter kind the bound methods use (integers of each width, texts, booleans, lists, maps
// and the option records), so conversion refuses bad values instead of failing.
#include <cstdint>
#include <string>

#include "app/bridge/app.h"
#include "app/bridge/bridge.h"
#include "core/common/encoding/json.h"

using namespace torvane;
using namespace torvane::app::bridge;

namespace {

// Takes the first input byte as the choice of a method and parses the rest as its JSON arguments.
// One table, built on first use and kept for the life of the process, converts the arguments and
// runs the handler. The handlers keep no state, so an input leaves nothing behind in them for the
// next. A result that comes back is written out as JSON again.
MethodTable& Table() {
  static MethodTable* t = [] {
    auto* t = new MethodTable;
    t->Bind("I32", std::function<int32_t(int32_t)>([](int32_t v) { return v; }));
    t->Bind("U32", std::function<uint32_t(uint32_t)>([](uint32_t v) { return v; }));
    // The second argument does not affect the result; it is there so that a call with two
    // parameters is converted too.
    t->Bind("I64", std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t) { return a; }));
    t->Bind("Text", std::function<std::string(const std::string&, bool)>(
                        [](const std::string& s, bool) { return s; }));
    t->Bind("List", std::function<size_t(const std::vector<std::string>&)>(
                        [](const std::vector<std::string>& v) { return v.size(); }));
    t->Bind("Map", std::function<size_t(const std::map<std::string, std::string>&)>(
                       [](const std::map<std::string, std::string>& m) { return m.size(); }));
    t->Bind("IO", std::function<std::string(const IOOptions&)>(
                      [](const IOOptions& o) { return o.Mode + o.Range; }));
    t->Bind("Exec", std::function<size_t(const ExecOptions&)>(
                        [](const ExecOptions& o) { return o.Env.size(); }));
    t->Bind("Req", std::function<int64_t(const RequestOptions&)>(
                       [](const RequestOptions& o) { return o.Timeout; }));
    t->Bind("Srv", std::function<int64_t(const ServerOptions&)>(
                       [](const ServerOptions& o) { return o.MaxUploadSize; }));
    t->Bind("Any", std::function<void(const Json&)>([](const Json&) {}));
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no method to pick, and size - 1 below would wrap around.
  if (size < 1) return 0;
  static const char* kMethods[] = {"I32", "U32",  "I64", "Text", "List", "Map",
                                   "IO",  "Exec", "Req", "Srv",  "Any",  "None"};
  // The remainder keeps the index inside the twelve names: byte 14 gives 2, "I64". Index 11 is
  // "None", which is never bound, so the call with an unknown name is tried as well.
  const char* method = kMethods[data[0] % (sizeof kMethods / sizeof *kMethods)];
  auto args = ParseJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args) return 0;
  auto r = Table().Call(method, *args);
  if (r) (void)DumpJson(*r);
  return 0;
}

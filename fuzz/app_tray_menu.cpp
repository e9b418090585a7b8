// The tray's menu tree from arbitrary JSON text, as the page sends it: parsed within its
// bounds, built into entries, and every entry activated.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tray/tray.h"
#include "core/common/encoding/json.h"

using namespace torvane;
using namespace torvane::app::tray;

namespace {

size_t Activate(const std::vector<MenuEntry>& entries, int depth) {
  if (depth > kMaxMenuDepth + 1) std::abort();
  size_t n = 0;
  for (const auto& e : entries) {
    n++;
    if (e.kind == MenuEntry::Kind::kSeparator && (!e.children.empty() || e.activate)) std::abort();
    if (e.activate) e.activate();
    n += Activate(e.children, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  (void)TrayContent::FromJson(*json);
  auto items = ParseMenuItems(*json);
  if (!items) return 0;
  size_t clicks = 0;
  auto entries = BuildMenu(*items, [&](const std::string&) { clicks++; });
  size_t n = Activate(entries, 0);
  if (n > kMaxMenuNodes || clicks > n) std::abort();
  return 0;
}

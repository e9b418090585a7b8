// Configuration texts as users write them: the YAML reader, the raw configuration over its
// defaults and the option decoder must never crash, whatever the text. A tree that reads must
// also write back as YAML that reads as the same tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/config/raw_config.h"

namespace {

using torvane::structure::Field;
using torvane::structure::RecordInfo;
using torvane::yaml::Node;

struct Ws {
  std::string Path;
  std::map<std::string, std::string> Headers;
  static const RecordInfo& Fields() {
    static const RecordInfo info{
        Field<&Ws::Path>("Path", R"(proxy:"path,omitempty")"),
        Field<&Ws::Headers>("Headers", R"(proxy:"headers,omitempty")"),
    };
    return info;
  }
};

// An option record with a field of each kind, as the proxy decoder would fill it.
struct Option {
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  int8_t Small = 0;
  double Ratio = 0;
  bool Udp = false;
  std::vector<std::string> Alpn;
  std::vector<uint8_t> Key;
  std::optional<Ws> WsOpts;
  Node Extra;
  static const RecordInfo& Fields() {
    using S = Option;
    static const RecordInfo info{
        Field<&S::Name>("Name", R"(proxy:"name")"),
        Field<&S::Server>("Server", R"(proxy:"server")"),
        Field<&S::Port>("Port", R"(proxy:"port")"),
        Field<&S::Small>("Small", R"(proxy:"small,omitempty")"),
        Field<&S::Ratio>("Ratio", R"(proxy:"ratio,omitempty")"),
        Field<&S::Udp>("Udp", R"(proxy:"udp,omitempty")"),
        Field<&S::Alpn>("Alpn", R"(proxy:"alpn,omitempty")"),
        Field<&S::Key>("Key", R"(proxy:"key,omitempty")"),
        Field<&S::WsOpts>("WsOpts", R"(proxy:"ws-opts,omitempty")"),
        Field<&S::Extra>("Extra", R"(proxy:"extra,omitempty")"),
    };
    return info;
  }
};

bool HasNaN(const Node& n) {
  if (n.IsFloat()) return std::isnan(n.AsFloat());
  for (const Node& c : n.Items())
    if (HasNaN(c)) return true;
  if (n.IsMapping())
    for (size_t i = 0; i < n.size(); ++i)
      if (HasNaN(n.KeyAt(i)) || HasNaN(n.ValueAt(i))) return true;
  return false;
}

bool HasCollectionKey(const Node& n) {
  if (n.IsSequence())
    for (const Node& c : n.Items())
      if (HasCollectionKey(c)) return true;
  if (n.IsMapping())
    for (size_t i = 0; i < n.size(); ++i)
      if (!n.KeyAt(i).IsScalar() || HasCollectionKey(n.ValueAt(i))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = torvane::yaml::Parse(text);
  if (doc.ok()) {
    // Writing back: NaN never equals itself and mappings keyed by collections are written in a
    // form no reader is expected to keep, so those trees are only written. Trees that aliases
    // blow up are left out to keep the runs fast.
    if (doc->TreeSize() <= 20000) {
      std::string out = torvane::yaml::Emit(*doc);
      if (!HasNaN(*doc) && !HasCollectionKey(*doc)) {
        auto again = torvane::yaml::Parse(out);
        if (!again.ok() || !(*again == *doc)) std::abort();
      }
    }
    static const torvane::structure::Decoder decoder(
        {"proxy", true, torvane::structure::DashKeyRewriter});
    Option opt;
    (void)decoder.Decode(*doc, &opt);
    if (doc->IsMapping())
      if (const Node* proxies = doc->Find("proxies"))
        for (const Node& p : proxies->Items()) {
          Option each;
          (void)decoder.Decode(p, &each);
        }
  }
  (void)torvane::config::UnmarshalRawConfig(text);
  return 0;
}

#pragma once
// ECH server keys for tests: the "ECH KEYS" PEM a server takes, and a fresh key made by
// bssl-tool (android-boringssl), whose client then offers the matching config list.
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace torvane::testing {

// The "ECH KEYS" PEM of a private key and its ECHConfig, each behind a 2-byte length.
std::string EchKeysPem(std::string_view key, std::string_view config);

struct EchKey {
  std::string list;         // path of the ECHConfigList file, for bssl-tool's client
  std::string list_base64;  // the same list in Base64, as "ech-opts" take it
  std::string pem;          // the server's "ECH KEYS"
  bool ok = false;          // bssl-tool made the key
};

// Runs bssl-tool generate-ech in `dir` (files <tag>.list, <tag>.config, <tag>.key) for the
// given public name and config id; `extra` is appended to its command line.
EchKey MakeEchKey(const TempDir& dir, const std::string& tag, const std::string& public_name,
                  int config_id, const std::string& extra = "");

}  // namespace torvane::testing

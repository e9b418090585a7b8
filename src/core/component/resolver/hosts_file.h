#pragma once
// The system's hosts file (/etc/hosts), read on demand and kept for 5 seconds; re-read when its
// modification time or size changed. A missing or unreadable file means no addresses.
#include <string>
#include <string_view>
#include <vector>

namespace torvane::resolver {

struct StaticHost {
  std::vector<std::string> addrs;  // address texts in file order
  std::string canonical;           // the first name of the line that introduced the host
};

StaticHost LookupStaticHost(std::string_view host);
// The file read; tests point it elsewhere. The cache is dropped.
void SetHostsFilePath(std::string path);
// The name map of a hosts-file text (exposed for tests and the fuzzer): lower-cased keys with a
// final dot for names that contain one.
std::vector<std::pair<std::string, StaticHost>> ParseHostsFile(std::string_view text);

}  // namespace torvane::resolver

#pragma once
// The shell's geo-IP readers: MaxMind DB files opened by path for named consumers (one reader
// per file, closed with its last consumer), queried by record layout.
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

class MmdbReader;

// Opens a database file; the error names what failed ("Failed to open mmdb: " is the caller's).
Result<std::shared_ptr<MmdbReader>> OpenMmdbReader(const std::string& path);
// The record of `ip` (already parsed) in the layout `type` ("ASN", "City", "Country", "Domain",
// "ConnectionType", "AnonymousIP", "Enterprise"), every key of the layout present and in order.
Result<Json> QueryMmdb(const MmdbReader& reader, const std::string& ip, const std::string& type);

class MmdbRegistry {
 public:
  struct Entry {
    std::set<std::string> refs;
    std::shared_ptr<MmdbReader> reader;
  };
  std::shared_mutex mu;
  std::map<std::string, Entry> entries;
};

}  // namespace torvane::app::bridge

#pragma once
// The MMDB readers (libmaxminddb underneath): the country database, whose kind is told from its
// metadata's database type, and the ASN database in its two layouts. Readers are reference
// counted: a reload installs a new one while lookups in progress finish on the old one, which
// closes when its last holder lets go. A database that cannot be opened logs "Can't load MMDB:
// %s" (or "Can't load ASN: %s") once, answers nothing, and is tried again at a later use; the
// process keeps running.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"

struct MMDB_s;

namespace torvane::geodata::mmdb {

// Checks an open database before it is trusted: every record of the search tree points at a
// node, at "nothing", or at the start of a data record inside the data section; the tree has no
// cycle and is no deeper than the address; the data section's separator is in place. Opening
// the file checks only the metadata and the sizes, so a zeroed or bit-flipped tree would load
// and answer nothing (a GEOIP rule failing open). "invalid search tree: ..." on failure.
Error VerifyTree(const MMDB_s& db);

// Kinds of country database: 0 the standard country layout, 1 one text per address ("text-geoip"),
// 2 a text or a list of texts ("Selvane-geoip0").
enum class Kind { Standard = 0, Text = 1, Selvane = 2 };

class Reader;
using ReaderPtr = std::shared_ptr<const Reader>;

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Opens a database file and verifies its tree (VerifyTree); the error names what failed.
  static Result<ReaderPtr> Open(const std::string& path);
  const std::string& DatabaseType() const { return type_; }
  Kind CountryKind() const;
  // The country codes of an address by the database's kind (possibly none).
  std::vector<std::string> LookupCode(const net::IP& ip) const;
  // The AS number (decimal text) and organisation; two empty texts for an unknown layout
  // (logged as "Unsupported ASN type: %s").
  std::pair<std::string, std::string> LookupASN(const net::IP& ip) const;

  struct Impl;

 private:
  Reader() = default;
  std::unique_ptr<Impl> impl_;
  std::string type_;
};

// None when the file opens as an MMDB database and its tree verifies; else why not (an error
// that carries the system's error number when the file could not be read at all).
Error Verify(const std::string& path);

// The process-wide readers, opened at first use from the home folder's files.
ReaderPtr IPInstance();
ReaderPtr ASNInstance();
// The next use opens the file again.
void ReloadIP();
void ReloadASN();

}  // namespace torvane::geodata::mmdb

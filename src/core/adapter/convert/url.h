#pragma once
// The URL form of share links: scheme://user:password@host:port/path?query#fragment, read the way
// link generators write it (percent escapes decoded, IPv6 hosts in brackets, a query of
// key=value pairs joined by "&"), with the checks that keep a malformed link from being half
// read: control bytes, bad escapes and a port that is not digits fail the parse.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::convert {

// The pairs of a query in their order; "+" is a blank and escapes are decoded. Pairs with a bad
// escape or a ";" are left out.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  bool Empty() const { return pairs_.empty(); }
  // key=value pairs sorted by key (stable), escaped for a query.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct URL {
  std::string scheme;                   // as written
  std::optional<std::string> user;      // decoded; none without "@"
  std::optional<std::string> password;  // decoded; none without ":" in the user info
  std::string host;                     // the host part as written (decoded), brackets kept
  std::string path;                     // decoded
  std::string raw_path;                 // as written
  std::string raw_query;
  std::string fragment;  // decoded
  bool has_fragment = false;

  // The host without brackets and port.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  Query QueryValues() const { return Query::Parse(raw_query); }
  // The user info escaped as a URL writes it: user, and ":" with the password when present.
  std::string UserInfoText() const;
};

Result<URL> ParseURL(std::string_view text);

// Percent-escapes text for a query component ("+" for blanks).
std::string QueryEscape(std::string_view text);

}  // namespace torvane::convert

/*
 * Cuts a domain name at its dots into lower-case labels and checks them; a late refusal leaves
 * labels in parts, so ok must be tested before they are used.
 */
#include "core/rules/trie/domain.h"

#include "core/rules/trie/unicode.h"

namespace torvane::trie {

const Error ErrInvalidDomain = Error::Sentinel("invalid domain");

SplitDomain ValidAndSplitDomain(std::string_view domain) {
  SplitDomain out;
  // A trailing dot is refused rather than normalised away, and so is surrounding white space.
  if (!domain.empty() && domain.back() == '.') return out;
  if (StartsWithSpace(domain) || EndsWithSpace(domain)) return out;

  const std::string lower = ToLower(domain);
  std::string_view rest = lower;
  for (;;) {
    const size_t dot = rest.find('.');
    out.parts.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (out.parts.size() == 1) {
    out.ok = !out.parts[0].empty();
    return out;
  }
  // Starts at 1 because an empty first label is allowed: ".example.com" passes, "a..com" does not.
  for (size_t i = 1; i < out.parts.size(); ++i) {
    if (out.parts[i].empty()) return out;
  }
  out.ok = true;
  return out;
}

}  // namespace torvane::trie

/*
 * Cuts one rule line into keyword, payload, target and params. Every comma splits first, and the
 * upper-cased keyword then decides how the fields are shared out, with comma-bearing payloads
 * glued back together. Nothing here reports an error: a missing field comes out empty, and the
 * rule builders have to judge it.
 */
#include "core/rules/common/payload.h"

#include <algorithm>

namespace torvane::rules::common {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  // An all-space field becomes empty; past this test a last non-space character must exist.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Join(const std::vector<std::string_view>& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i != from) out += ',';
    out += items[i];
  }
  return out;
}

bool KeepsCommas(std::string_view keyword) {
  static constexpr std::string_view kinds[] = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(std::begin(kinds), std::end(kinds), keyword) != std::end(kinds);
}

}  // namespace

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Running one step past the end pushes the last field too, so even an empty line yields
  // fields[0].
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      fields.push_back(TrimSpaces(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  RulePayload out;
  out.keyword = ToUpperAscii(fields[0]);
  const size_t n = fields.size();
  if (n == 1) return out;
  if (out.keyword == "MATCH") {
    out.target = fields[1];
    return out;
  }
  if (KeepsCommas(out.keyword)) {
    if (needTarget) {
      // "AND,((A,b),(C,d)),PROXY" splits into six fields: the last is the target and the middle
      // four rejoin as "((A,b),(C,d))".
      out.target = fields[n - 1];
      out.payload = Join(fields, 1, n - 1);
    } else {
      out.payload = Join(fields, 1, n);
    }
    return out;
  }
  out.payload = fields[1];
  size_t paramsFrom = 2;
  // With only two fields the target stays empty and no params follow.
  if (needTarget && n > 2) {
    out.target = fields[2];
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < n; ++i) out.params.emplace_back(fields[i]);
  return out;
}

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams out;
  for (const auto& p : params) {
    if (p == "src") out.isSrc = true;
    if (p == "no-resolve") out.noResolve = true;
  }
  out.noResolve = out.noResolve || out.isSrc;
  return out;
}

}  // namespace torvane::rules::common

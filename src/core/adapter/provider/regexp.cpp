#include "core/adapter/provider/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/common/format.h"

namespace torvane::adapter::provider {

namespace {

// Names are short, and a sound pattern needs a few hundred steps for one; the engine's own
// limits (ten million steps, gigabytes of backtracking memory) would let one hostile pattern
// from a configuration or a long name from a download hold a group's member list, and every
// dial waiting for it, for seconds per name. Past these limits a search counts as no match.
constexpr uint32_t kMatchLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 8 * 1024;

// Shared by every search: the engine only reads a match context.
pcre2_match_context* Limits() {
  static pcre2_match_context* const ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c != nullptr) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kMatchLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
    }
    return c;
  }();
  return ctx;
}

}  // namespace

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // UTF with Unicode classes so that \w and friends see the letters of names written in any
  // script; names that are not valid UTF-8 are still searched rather than refused.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return Errorf("invalid regex %q: %s at offset %d", pattern, reinterpret_cast<const char*>(message),
                  static_cast<int64_t>(offset));
  }
  return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), re));
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Search(std::string_view subject) const {
  auto* re = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  if (md == nullptr) return false;
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                       Limits());
  pcre2_match_data_free(md);
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAll(std::string_view subject, std::string_view target) const {
  auto* re = static_cast<pcre2_code*>(code_);
  std::string out(subject.size() + target.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              Limits(),
                              reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      return Error::New(reinterpret_cast<const char*>(message));
    }
    out.assign(size, '\0');  // the length the result needs
  }
  return Error::New("no more memory");
}

Result<std::vector<RegexpPtr>> CompilePatterns(std::string_view text) {
  std::vector<RegexpPtr> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '`') continue;
    auto re = Regexp::Compile(text.substr(start, i - start));
    if (!re.ok()) return re.error();
    out.push_back(*re);
    start = i + 1;
  }
  return out;
}

bool MatchAny(const std::vector<RegexpPtr>& patterns, std::string_view name) {
  for (const auto& p : patterns)
    if (p->Search(name)) return true;
  return false;
}

}  // namespace torvane::adapter::provider

namespace torvane::structure {
Error TextCodec<adapter::provider::RegexpPtr>::FromText(std::string_view text, adapter::provider::RegexpPtr& out) {
  auto re = adapter::provider::Regexp::Compile(text);
  if (!re.ok()) return re.error();
  out = *re;
  return Error();
}
}  // namespace torvane::structure

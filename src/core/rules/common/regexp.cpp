#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/rules/common/regexp.h"

#include <pcre2.h>

namespace torvane::rules::common {

namespace {

// One match-data block per thread serves every expression: only "matched or not" is read.
struct MatchData {
  MatchData() : data(pcre2_match_data_create(1, nullptr)), context(pcre2_match_context_create(nullptr)) {
    // Bounds the work of a pathological expression instead of letting one rule stall a task.
    pcre2_set_match_limit(context, 1000000);
  }
  ~MatchData() {
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  pcre2_match_data* data;
  pcre2_match_context* context;
};

}  // namespace

Result<RegexpPtr> Regexp::CompileIgnoreCase(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                                 nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof(buf));
    return Error::New(std::string(reinterpret_cast<const char*>(buf)) + " at offset " + std::to_string(offset));
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter serves otherwise
  return RegexpPtr(new Regexp(std::string(pattern), re));
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Search(std::string_view subject) const {
  thread_local MatchData md;
  const char* text = subject.empty() ? "" : subject.data();
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text),
                       subject.size(), 0, 0, md.data, md.context);
  return rc >= 0;
}

}  // namespace torvane::rules::common

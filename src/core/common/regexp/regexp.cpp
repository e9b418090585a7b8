#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/common/regexp/regexp.h"

#include <pcre2.h>

namespace torvane::regexp {

namespace {

// The limits of every search; the engine only reads a match context, so one serves all.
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

// One match-data block per thread serves every search: only "matched or not" is read, and a
// block too small for the captures still reports the match.
struct MatchData {
  MatchData() : data(pcre2_match_data_create(1, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

std::string EngineMessage(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

}  // namespace

Result<RegexpPtr> Regexp::Compile(std::string_view pattern, Options options) {
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.IgnoreCase) flags |= PCRE2_CASELESS;
  if (options.UnicodeClasses) flags |= PCRE2_UCP;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 flags, &code, &offset, nullptr);
  if (re == nullptr)
    return Error::New(EngineMessage(code) + " at offset " + std::to_string(offset));
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter serves otherwise
  return RegexpPtr(new Regexp(std::string(pattern), re));
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Search(std::string_view subject) const {
  thread_local MatchData md;
  if (md.data == nullptr) return false;
  const char* text = subject.empty() ? "" : subject.data();
  auto* re = static_cast<pcre2_code*>(code_);
  int rc =
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0, md.data, Limits());
  // The compiled code's small machine stack ran out: the interpreter, under the heap limit,
  // decides.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, PCRE2_NO_JIT,
                     md.data, Limits());
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAll(std::string_view subject, std::string_view target) const {
  auto* re = static_cast<pcre2_code*>(code_);
  const char* text = subject.empty() ? "" : subject.data();
  std::string out(subject.size() + target.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              Limits(), reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return Error::New(EngineMessage(rc));
    out.assign(size, '\0');  // the length the result needs
  }
  return Error::New("no more memory");
}

}  // namespace torvane::regexp

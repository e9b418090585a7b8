/*
 * Turns the current call stack into text, one frame a line. The raw addresses become symbol
 * strings, and each string has its mangled part demangled where it has one.
 */
#include "core/common/runtime/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace torvane {

namespace {

// "module(mangled+0x1f) [0xaddr]" with the mangled name demangled, when there is one.
std::string DemangledFrame(std::string_view line) {
  const size_t open = line.find('('), plus = line.find('+', open == line.npos ? 0 : open);
  // A frame without a symbol name reads "module(+0x1f)", so plus directly follows open and the
  // line is kept as it is.
  if (open == line.npos || plus == line.npos || plus == open + 1) return std::string(line);
  const std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return std::string(line);
  std::string out = std::string(line.substr(0, open + 1)) + name + std::string(line.substr(plus));
  std::free(name);
  return out;
}

}  // namespace

std::string StackTrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** names = backtrace_symbols(frames, n);
  std::string s;
  // Frame 0 is StackTrace itself, hence the 1; a negative skip counts as 0.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    s += names != nullptr ? DemangledFrame(names[i]) : std::string("?");
    s += '\n';
  }
  std::free(names);
  return s;
}

}  // namespace torvane

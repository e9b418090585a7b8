/*
 * Rethrows a caught exception to learn its type, then builds an error from its text and the
 * current stack.
 */
#include "core/common/containers/singleflight/panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

namespace torvane::singleflight {
namespace {

// The current stack, one frame a line, without this function's own frame.
std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string s;
  // Frame 0 is this function itself.
  for (int i = 1; i < n; ++i) {
    // backtrace_symbols gives null when it cannot allocate.
    s += names != nullptr ? names[i] : "?";
    s += '\n';
  }
  // The names share one block with the array, so one free is enough.
  std::free(names);
  return s;
}

}  // namespace

Error ErrorFromException(std::exception_ptr thrown) {
  std::string value = "unknown exception";
  Error cause;
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& e) {
    value = e.Text();
    // Kept so that the wrapped error still leads back to the thrown one.
    cause = e;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
  }
  std::string text = value + "\n\n" + Stack();
  return cause ? Error::Wrap(std::move(text), cause) : Error::New(std::move(text));
}

}  // namespace torvane::singleflight

namespace torvane::singleflight {
const Error ErrCallExited = Error::Sentinel("shared call ended without a result");
}  // namespace torvane::singleflight

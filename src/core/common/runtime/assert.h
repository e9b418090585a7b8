#pragma once
// TORVANE_ASSERT(cond, "text") checks an invariant of the code itself (never a property of
// outside input, which is an error value): when cond is false it prints the text, the condition,
// the file and line and the calling task's stack to stderr and aborts. It is active in the
// builds without NDEBUG (the test, fuzz and thread-sanitizer builds) and compiled out of the
// release and benchmark builds, where cond is not evaluated (it must have no side effects).

namespace torvane::detail {

[[noreturn]] void AssertFailed(const char* cond, const char* text, const char* file, int line);

}  // namespace torvane::detail

#ifdef NDEBUG
#define TORVANE_ASSERT(cond, text) static_cast<void>(sizeof(static_cast<bool>(cond)))
#else
#define TORVANE_ASSERT(cond, text)                \
  (static_cast<bool>(cond) ? static_cast<void>(0) \
                           : ::torvane::detail::AssertFailed(#cond, text, __FILE__, __LINE__))
#endif

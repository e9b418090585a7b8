#pragma once
// Turns an exception that escaped a shared call into the error that every caller of that call
// receives: the exception's text, a blank line, then the stack of the task that ran the call
// (captured where the exception was caught). When the thrown value is itself an `Error`, it is
// kept as the cause.
#include <exception>

#include "core/common/runtime/error.h"

namespace torvane::singleflight {

Error ErrorFromException(std::exception_ptr thrown);

// What the callers of a run get when the function ended its thread without returning.
extern const Error ErrCallExited;  // "shared call ended without a result"

}  // namespace torvane::singleflight

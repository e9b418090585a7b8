#pragma once
// The calling task's stack as text, one frame a line, innermost first, for failure reports.
#include <string>

namespace torvane {

// The frames above this call, skipping `skip` more of the innermost ones. Names are demangled
// where the binary exports them; other frames show as module and offset, which addr2line reads.
std::string StackTrace(int skip = 0);

}  // namespace torvane

/*
 * Runs a command through popen and reads its output to the end before pclose, so the child cannot
 * stall on a full pipe.
 */
#include "testing/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace torvane::testing {

CommandResult Run(const std::string& command_line) {
  CommandResult res;
  FILE* p = ::popen(command_line.c_str(), "r");
  if (!p) return res;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) res.out.append(buf, n);
  int st = ::pclose(p);
  res.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace torvane::testing

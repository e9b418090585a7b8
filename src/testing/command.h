#pragma once
// Running a shell command line (curl, dig, openssl ...) and collecting what it printed.
#include <string>

namespace torvane::testing {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed
  std::string out;  // its standard output
};

CommandResult Run(const std::string& command_line);

// The standard output of the command line.
inline std::string RunOutput(const std::string& command_line) { return Run(command_line).out; }

}  // namespace torvane::testing

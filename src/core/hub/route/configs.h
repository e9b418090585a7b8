#pragma once
// What the configuration, geo-update and restart routes need from the program around them: the
// original command line for a restart, the way the program is started again, and the geo
// database updater.
#include <functional>
#include <string>
#include <vector>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"
#include "core/parse/config.h"

namespace torvane::hub::route {

// The program's own command line, as main received it; POST /restart starts the program again
// with it. Until it is set, the command line is read from /proc/self/cmdline.
void SetProgramArguments(int argc, char** argv);
std::vector<std::string> ProgramArguments();

// Replaces the running program with `path` and `argv` (argv[0] included). The default calls
// execve with the current environment and returns only when that failed; tests install one
// that records the call.
using RestartExec =
    std::function<Error(const std::string& path, const std::vector<std::string>& argv)>;
void SetRestartExec(RestartExec exec);
// The default: execve of /proc/self/exe with argv and the current environment; returns only
// when that failed. For an installed RestartExec that does its own work first.
Error ReplaceProgram(const std::vector<std::string>& argv);

// Downloads and reloads the geo databases. None installed: the update fails with
// "the geo database updater is not available in this build".
using GeoUpdater = std::function<Error()>;
void SetGeoUpdater(GeoUpdater updater);

// The JSON of GET /configs: the general settings without their secrets. The TUIC server's
// "token" and "users" are left out (they hold its credentials) and "authentication" lists user
// names only, null while no authenticator is installed.
Json PublicGeneralJson(const config::General& general);

}  // namespace torvane::hub::route

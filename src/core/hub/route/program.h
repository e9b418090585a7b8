#pragma once
// What the program tells the control API of its core: its command line and the hook POST
// /restart uses, the geo database updater behind POST /configs/geo and the dashboard folder.
// Each core keeps its own record (see hub::Core) and the setters in configs.h and server.h act
// on the running core's; a process without a core gets one made at first use.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/utils/current.h"
#include "core/hub/route/configs.h"

namespace torvane::hub::route {

struct ProgramSettings {
  std::mutex mu;  // short sections only: values are copied out before they are used
  std::vector<std::string> argv;
  RestartExec exec;
  GeoUpdater geo_updater;
  std::string ui_path;
};

std::shared_ptr<ProgramSettings> NewProgramSettings();
utils::CurrentSlot<ProgramSettings>& ProgramSlot();

}  // namespace torvane::hub::route

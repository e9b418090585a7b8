#include "core/hub/route/program.h"

namespace torvane::hub::route {

std::shared_ptr<ProgramSettings> NewProgramSettings() {
  return std::make_shared<ProgramSettings>();
}

utils::CurrentSlot<ProgramSettings>& ProgramSlot() {
  // Never destroyed: a restart task may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<ProgramSettings>(NewProgramSettings);
  return *slot;
}

}  // namespace torvane::hub::route

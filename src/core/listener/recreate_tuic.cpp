// The top-level TUIC server of "tuic-server", re-created when its record is written otherwise
// than the running server's.
#include "core/listener/listener.h"
#include "core/listener/set_state.h"
#include "core/listener/top_level_server.h"
#include "core/listener/tuic/tuic.h"

namespace torvane::listener {

void ReCreateTuic(const config::TuicServer& settings, const constant::TunnelPtr& tunnel) {
  CurrentSet().tuic.ReCreate(
      settings.Listen, settings, [&](const config::TuicServer& s) { return tuic::New(s, tunnel); },
      "Start Tuic server error: %s", "Tuic proxy listening at: %s");
}

}  // namespace torvane::listener

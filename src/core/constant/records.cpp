/*
 * Turns proxy chains into display text and delay measurements into JSON.
 */
#include "core/constant/records.h"

#include "core/common/encoding/json.h"

namespace torvane::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0: return {};
    case 1: return front();
    // Groups between the two ends are left out: {"A", "B", "C"} gives "C[A]".
    default: return back() + "[" + front() + "]";
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

Json DelayHistory::ToJson() const {
  Json j = Json::object();
  // The JSON type keeps insertion order, so "time" is written before "delay".
  j["time"] = FormatRFC3339Nano(Time);
  j["delay"] = Delay;
  return j;
}

Json ProxyState::ToJson() const {
  Json j = Json::object();
  j["alive"] = Alive;
  Json history = Json::array();
  for (const DelayHistory& h : History) history.push_back(h.ToJson());
  j["history"] = std::move(history);
  return j;
}

}  // namespace torvane::constant

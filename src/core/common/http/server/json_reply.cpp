/*
 * Turns the value into text before touching the reply, so a failed dump can still be answered with
 * a plain-text 500.
 */
#include "core/common/http/server/json_reply.h"

namespace torvane::httpserver {

void WriteJson(ResponseWriter& w, int status, const Json& value) {
  std::string text;
  try {
    text = DumpJson(value, true);
  } catch (const std::exception& e) {
    WritePlain(w, 500, e.what());
    return;
  }
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace torvane::httpserver

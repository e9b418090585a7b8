#pragma once
// JSON replies: "Content-Type" "application/json", the status, the compact web-safe JSON text
// and a line feed.
#include "core/common/encoding/json.h"
#include "core/common/http/server/http.h"

namespace torvane::httpserver {

void WriteJson(ResponseWriter& w, int status, const Json& value);

}  // namespace torvane::httpserver

#pragma once
// The neutral tree to and from JSON, so that option maps arriving as JSON (control API bodies,
// provider content) decode exactly like those read from YAML.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::yaml {

// JSON values map one to one: null, booleans, integers (unsigned ones above the int64 range as
// Uint), floating numbers, texts, arrays and objects (in their stored order).
Node FromJson(const nlohmann::ordered_json& j);
// Mapping keys that are not texts are written in their text form.
nlohmann::ordered_json ToJson(const Node& n);

// Parses JSON text; a syntax error gives "json: " and the parser's message.
Result<Node> ParseJson(std::string_view text);

}  // namespace torvane::yaml

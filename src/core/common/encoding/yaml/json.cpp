/*
 * Converts between JSON values and the node tree by recursion in both directions, one call per
 * level of nesting. Text enters through ParseJson, which measures the nesting first, then parses,
 * then hands the result to FromJson. FromJson and ToJson check no depth themselves, so a direct
 * caller has to bound it.
 */
#include "core/common/encoding/yaml/json.h"

#include "core/common/encoding/json.h"

#include <algorithm>

namespace torvane::yaml {

Node FromJson(const nlohmann::ordered_json& j) {
  using V = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case V::null:
    case V::discarded: return Node();
    case V::boolean: return Node::Bool(j.get<bool>());
    case V::number_integer: return Node::Int(j.get<int64_t>());
    // Node::Uint turns values that fit int64 into Int nodes, so 5 gives an Int whichever integer
    // type the JSON library chose.
    case V::number_unsigned: return Node::Uint(j.get<uint64_t>());
    case V::number_float: return Node::Float(j.get<double>());
    case V::string: return Node::String(j.get<std::string>());
    case V::binary: return Node::String(std::string(j.get_binary().begin(), j.get_binary().end()));
    case V::array: {
      Node n = Node::Sequence();
      for (const auto& c : j) n.Append(FromJson(c));
      return n;
    }
    case V::object: {
      Node n = Node::Mapping();
      for (const auto& [k, v] : j.items()) n.AddEntry(Node::String(k), FromJson(v));
      return n;
    }
  }
  return Node();
}

nlohmann::ordered_json ToJson(const Node& n) {
  switch (n.type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return n.AsBool();
    case Type::Int: return n.AsInt();
    case Type::Uint: return n.AsUint();
    case Type::Float: return n.AsFloat();
    case Type::String: return n.Text();
    case Type::Sequence: {
      auto a = nlohmann::ordered_json::array();
      for (const Node& c : n.Items()) a.push_back(ToJson(c));
      return a;
    }
    case Type::Mapping: {
      auto o = nlohmann::ordered_json::object();
      for (size_t i = 0; i < n.size(); ++i) {
        auto e = n.Entry(i);
        // Keys that share a text form meet in one member: an Int key 1 followed by a text key "1"
        // leaves only the second value. A null key is written as "<nil>".
        o[e.key.IsString() ? e.key.Text() : Describe(e.key)] = ToJson(e.value);
      }
      return o;
    }
  }
  return nullptr;
}

namespace {

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  // Brackets inside strings must not count, and an escaped quote must not end the string:
  // {"a":["]"]} has depth 2.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

}  // namespace

Result<Node> ParseJson(std::string_view text) {
  // The conversion into the tree recurses; refuse what the YAML reader would refuse too.
  if (NestingDepth(text) >= 2000) return Error::New("json: document nested too deeply");
  // The qualifier is needed: a plain ParseJson here would name this very function and recurse.
  auto j = torvane::ParseJson(text);
  if (!j.ok()) return Error::Wrap("json: " + j.error().Text(), j.error());
  return FromJson(*j);
}

}  // namespace torvane::yaml

#include <yaml-cpp/emitter.h>

#include "core/common/yaml/yaml.h"

namespace torvane::yaml {

namespace {

void EmitTo(YAML::Emitter& out, const Node& n) {
  switch (n.type()) {
    case Type::Null: out << YAML::Null; return;
    case Type::Bool: out << (n.AsBool() ? "true" : "false"); return;
    case Type::Int: out << std::to_string(n.AsInt()); return;
    case Type::Uint: out << std::to_string(n.AsUint()); return;
    case Type::Float: out << Node::Float(n.AsFloat()).Text(); return;
    case Type::String: {
      // A text that would read back as another type, or that the emitter might write plain
      // although it is not a plain text, is quoted.
      const std::string& s = n.Text();
      if (!ResolvePlain(s).IsString() || s.empty()) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case Type::Sequence:
      out << YAML::BeginSeq;
      for (const Node& c : n.Items()) EmitTo(out, c);
      out << YAML::EndSeq;
      return;
    case Type::Mapping:
      out << YAML::BeginMap;
      for (size_t i = 0; i < n.size(); ++i) {
        auto e = n.Entry(i);
        out << YAML::Key;
        EmitTo(out, e.key);
        out << YAML::Value;
        EmitTo(out, e.value);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

std::string Emit(const Node& n) {
  YAML::Emitter out;
  EmitTo(out, n);
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

}  // namespace torvane::yaml

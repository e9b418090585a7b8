#include <yaml-cpp/emitter.h>

#include "core/common/encoding/yaml/yaml.h"

namespace torvane::yaml {

namespace {

void EmitTo(YAML::Emitter& out, const Node& n) {
  switch (n.type()) {
    case Type::Null: out << YAML::Null; return;
    case Type::Bool: out << (n.AsBool() ? "true" : "false"); return;
    case Type::Int: out << std::to_string(n.AsInt()); return;
    case Type::Uint: out << std::to_string(n.AsUint()); return;
    case Type::Float: {
      // Shortest form, with a point where it would otherwise read back as an integer.
      std::string t = Node::Float(n.AsFloat()).Text();
      if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
      out << t;
      return;
    }
    case Type::String: {
      // A text that would read back as another type, or that holds what a plain scalar cannot
      // (control characters, surrounding spaces), is double-quoted with escapes.
      const std::string& s = n.Text();
      bool quote = s.empty() || !ResolvePlain(s).IsString() || s.front() == ' ' || s.back() == ' ';
      for (char c : s) quote = quote || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      if (quote) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case Type::Sequence:
      if (n.empty()) out << YAML::Flow;  // "[]": block style has no form for an empty list
      out << YAML::BeginSeq;
      for (const Node& c : n.Items()) EmitTo(out, c);
      out << YAML::EndSeq;
      return;
    case Type::Mapping:
      if (n.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (size_t i = 0; i < n.size(); ++i) {
        auto e = n.Entry(i);
        // A simple key may not run past 1024 characters; long and structured keys are written
        // as explicit keys ("? key").
        if (!e.key.IsScalar() || e.key.Text().size() > 128) out << YAML::LongKey;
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

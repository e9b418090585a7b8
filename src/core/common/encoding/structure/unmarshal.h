#pragma once
// The typed YAML reader: lays a YAML document over a record that already holds its defaults,
// using each field's tag text under "yaml". Unlike the option decoder it is YAML-typed: keys
// match exactly, unknown keys are ignored, a text field takes any scalar as written, numbers
// must fit their field, booleans also read the YAML 1.1 words (yes, no, on, off, y, n) when
// plain, and a null value clears lists, maps and optional values while leaving scalars and
// records as they were. Type errors are collected with their lines and reported together;
// the error of a type that reads itself (an enumeration word, an address prefix) is returned
// unchanged and ends the read.
#include <string_view>

#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::structure {

namespace detail {
Error UnmarshalRoot(const Node& doc, void* target, const TypeOps& ops);
}  // namespace detail

template <class T>
Error Unmarshal(const Node& doc, T& target) {
  return detail::UnmarshalRoot(doc, &target, *OpsOf<T>());
}

}  // namespace torvane::structure

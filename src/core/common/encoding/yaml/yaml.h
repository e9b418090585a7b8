#pragma once
// Reading and writing YAML text as the neutral tree of yaml/node.h.
//
// Reading resolves plain scalars the way configuration files are written: null ("", "~", "null",
// "Null", "NULL"), booleans ("true", "True", "TRUE" and the false forms), integers with base
// prefixes and digit underscores (yaml/number.h: "0x1F", "0o17", "010", "1_000"; values beyond
// 64 bits stay texts), floating numbers with a point or an exponent and ".inf"/".nan", and texts
// for everything else. Quoted scalars are always texts; the tags !!str, !!int, !!float, !!bool
// and !!null force their type. Anchors, aliases and merge keys ("<<: *base", or a sequence of
// aliases, explicit keys winning over merged ones) are resolved into the tree. A mapping that
// names a key twice, an alias to an unknown or unfinished anchor, excessive alias expansion, a
// scalar that is not UTF-8 and malformed text are errors naming the line.
#include <string>
#include <string_view>

#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::yaml {

struct ParseLimits {
  // Nodes that aliases may add to the walkable size of a document beyond the nodes it spells
  // out: a guard against documents that expand exponentially through nested aliases.
  uint64_t alias_expansion = 400'000;
  // Nodes the text may spell out, 0 for no bound: the tree of a document takes several times
  // its text, so a reader of texts from elsewhere bounds what one document can cost.
  uint64_t max_nodes = 0;
};

// The first document of the text; an empty text (or one of only comments) gives null. Further
// documents must be empty.
Result<Node> Parse(std::string_view text, const ParseLimits& limits = {});

// How a plain scalar of this text reads (its type and value), with the text as its source.
Node ResolvePlain(std::string_view text);

// YAML text for a tree, in block style; texts that would read back as something else are
// quoted, so Parse(Emit(n)) == n.
std::string Emit(const Node& n);

}  // namespace torvane::yaml

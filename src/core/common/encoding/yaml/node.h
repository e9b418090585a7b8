#pragma once
// The neutral document tree that configuration is read into: null, booleans, integers, floating
// numbers, texts, sequences and mappings, each with the place in the text it came from. YAML
// text (yaml/parse.h) and JSON (yaml/json.h) both build it, and the option decoder and the
// typed readers work on it, so a record decodes the same from either format.
//
// Nodes are values. Sequences and mappings share their children between copies and copy them
// on the first change, so copying a subtree (an alias, a proxy mapping handed on) is cheap.
// Mappings keep document order; keys are nodes themselves (usually texts).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::yaml {

// The structural kinds, numbered as YAML node kinds conventionally are (a document 1, a
// sequence 2, a mapping 4, a scalar 8, an alias 16). Aliases are resolved while reading, so a
// tree only ever holds sequences, mappings and scalars.
enum class Kind : int { Document = 1, Sequence = 2, Mapping = 4, Scalar = 8, Alias = 16 };

// What a node holds.
enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Sequence, Mapping };

// The name of a type for messages: "null", "bool", "int", "uint", "float64", "string", "slice",
// "map".
std::string_view TypeName(Type t);

// A place in the source text, 1-based; line 0 means the node was built in code or from JSON.
struct Mark {
  uint32_t line = 0;
  uint32_t column = 0;
};

class Node {
 public:
  Node() = default;  // null

  static Node Null() { return Node(); }
  static Node Bool(bool v);
  static Node Int(int64_t v);
  static Node Uint(uint64_t v);  // only for values above the largest int64
  static Node Float(double v);
  static Node String(std::string v);
  static Node Sequence();
  static Node Mapping();
  // Sequences and mappings built from parts.
  static Node Sequence(std::vector<Node> items);
  static Node Mapping(std::vector<std::pair<Node, Node>> entries);

  Type type() const { return type_; }
  Kind kind() const;
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsInt() const { return type_ == Type::Int; }
  bool IsUint() const { return type_ == Type::Uint; }
  bool IsInteger() const { return type_ == Type::Int || type_ == Type::Uint; }
  bool IsFloat() const { return type_ == Type::Float; }
  bool IsString() const { return type_ == Type::String; }
  bool IsScalar() const { return type_ != Type::Sequence && type_ != Type::Mapping; }
  bool IsSequence() const { return type_ == Type::Sequence; }
  bool IsMapping() const { return type_ == Type::Mapping; }

  // Scalar values; each is meaningful only for its own type.
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  // The text of a string; for other scalars read from text, the text as written ("0x1F",
  // "yes", "~"); for scalars built in code, a canonical text. Empty for collections.
  const std::string& Text() const { return text_; }
  // True for a scalar written without quotes (plain style) in YAML text.
  bool Plain() const { return plain_; }

  const Mark& mark() const { return mark_; }
  Node& WithMark(Mark m) & {
    mark_ = m;
    return *this;
  }
  Node&& WithMark(Mark m) && {
    mark_ = m;
    return std::move(*this);
  }
  // For the reader: the scalar's source text and style, kept beside its resolved value.
  void SetSource(std::string text, bool plain);

  // Sequences: the items. Mappings: size() counts entries.
  size_t size() const;
  bool empty() const { return size() == 0; }
  std::span<const Node> Items() const;  // sequence items (empty for other types)
  const Node& operator[](size_t i) const { return Items()[i]; }
  void Append(Node item);  // makes a null node an empty sequence first

  // Mappings: entries in document order.
  struct EntryRef {
    const Node& key;
    const Node& value;
  };
  EntryRef Entry(size_t i) const;
  const Node& KeyAt(size_t i) const { return Entry(i).key; }
  const Node& ValueAt(size_t i) const { return Entry(i).value; }
  // The value under a text key, or null when absent (or not a mapping).
  const Node* Find(std::string_view key) const;
  // Appends an entry without looking for the key; the caller knows it is new.
  void AddEntry(Node key, Node value);  // makes a null node an empty mapping first
  // Replaces the value of a text key in place, or appends the entry.
  void Set(std::string_view key, Node value);
  // Removes the entry of a text key; true when it was there.
  bool Erase(std::string_view key);
  // A writable value of an entry (copying shared children first).
  Node& MutableValueAt(size_t i);
  Node& MutableItem(size_t i);

  // Number of nodes in this subtree (itself included): the cost of walking it.
  uint64_t TreeSize() const;

  // Structural equality of type and value (marks, styles and source texts ignored; an Int and
  // a Uint never compare equal since their ranges are disjoint).
  bool operator==(const Node& o) const;

 private:
  struct Body {
    std::vector<Node> nodes;  // sequence items, or key, value, key, value, ... for mappings
    uint64_t tree_size = 1;
  };
  void Detach();
  Body& MutableBody();

  Type type_ = Type::Null;
  bool plain_ = false;
  Mark mark_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{.u = 0};
  std::string text_;
  std::shared_ptr<Body> body_;
};

// The node in its plain text form for messages: a scalar's text, "[a b]" for a sequence (items
// separated by spaces), "map[k:v k2:v2]" for a mapping, "<nil>" for null.
std::string Describe(const Node& n);

}  // namespace torvane::yaml

/*
 * Implements the node tree as values with copy-on-write children. A scalar keeps its value in the
 * union and its text beside it, while a collection keeps its children in a shared Body, with
 * mapping keys and values alternating in one vector. Copies share that Body until a writer calls
 * MutableBody, which detaches it first, so writes must go through there and not through body_
 * directly. Append, AddEntry, Set and Erase also adjust the stored tree size by the children they
 * add or remove, which keeps TreeSize a plain lookup.
 */
#include "core/common/encoding/yaml/node.h"

#include <charconv>
#include <cmath>

namespace torvane::yaml {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Uint: return "uint";
    case Type::Float: return "float64";
    case Type::String: return "string";
    case Type::Sequence: return "slice";
    case Type::Mapping: return "map";
  }
  return "unknown";
}

namespace {

std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // double, so 1.0 becomes "1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Node Node::Bool(bool v) {
  Node n;
  n.type_ = Type::Bool;
  n.u_.b = v;
  n.text_ = v ? "true" : "false";
  return n;
}

Node Node::Int(int64_t v) {
  Node n;
  n.type_ = Type::Int;
  n.u_.i = v;
  n.text_ = std::to_string(v);
  return n;
}

Node Node::Uint(uint64_t v) {
  // Keeps the ranges of Int and Uint disjoint; operator== relies on it, since it compares types
  // before values.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return Int(static_cast<int64_t>(v));
  Node n;
  n.type_ = Type::Uint;
  n.u_.u = v;
  n.text_ = std::to_string(v);
  return n;
}

Node Node::Float(double v) {
  Node n;
  n.type_ = Type::Float;
  n.u_.f = v;
  n.text_ = FloatText(v);
  return n;
}

Node Node::String(std::string v) {
  Node n;
  n.type_ = Type::String;
  n.text_ = std::move(v);
  return n;
}

Node Node::Sequence() {
  Node n;
  n.type_ = Type::Sequence;
  n.body_ = std::make_shared<Body>();
  return n;
}

Node Node::Mapping() {
  Node n;
  n.type_ = Type::Mapping;
  n.body_ = std::make_shared<Body>();
  return n;
}

Node Node::Sequence(std::vector<Node> items) {
  Node n = Sequence();
  // The sizes have to be summed before the move below empties the vector.
  for (const Node& c : items) n.body_->tree_size += c.TreeSize();
  n.body_->nodes = std::move(items);
  return n;
}

Node Node::Mapping(std::vector<std::pair<Node, Node>> entries) {
  Node n = Mapping();
  n.body_->nodes.reserve(entries.size() * 2);
  for (auto& [k, v] : entries) n.AddEntry(std::move(k), std::move(v));
  return n;
}

Kind Node::kind() const {
  switch (type_) {
    case Type::Sequence: return Kind::Sequence;
    case Type::Mapping: return Kind::Mapping;
    default: return Kind::Scalar;
  }
}

// Type and union value stay as they were resolved. For a String the text is the value itself, so
// this replaces it.
void Node::SetSource(std::string text, bool plain) {
  text_ = std::move(text);
  plain_ = plain;
}

size_t Node::size() const {
  if (!body_) return 0;
  return type_ == Type::Mapping ? body_->nodes.size() / 2 : body_->nodes.size();
}

std::span<const Node> Node::Items() const {
  if (type_ != Type::Sequence || !body_) return {};
  return body_->nodes;
}

void Node::Detach() {
  // Copies one level only: the copied child nodes still share their own bodies, which detach when
  // they are written in turn.
  if (body_ && body_.use_count() > 1) body_ = std::make_shared<Body>(*body_);
}

Node::Body& Node::MutableBody() {
  Detach();
  return *body_;
}

void Node::Append(Node item) {
  // Replacing the whole node would lose its place in the source, so the mark is carried over.
  // Types other than null and sequence ignore the call.
  if (type_ == Type::Null) *this = Sequence().WithMark(mark_);
  if (type_ != Type::Sequence) return;
  Body& b = MutableBody();
  b.tree_size += item.TreeSize();
  b.nodes.push_back(std::move(item));
}

// The index is not checked, and the references point into the shared vector, so they should not be
// held across a change to the node.
Node::EntryRef Node::Entry(size_t i) const {
  return EntryRef{body_->nodes[2 * i], body_->nodes[2 * i + 1]};
}

const Node* Node::Find(std::string_view key) const {
  if (type_ != Type::Mapping || !body_) return nullptr;
  const auto& v = body_->nodes;
  // Linear search in which the first match wins. Only String keys count, so a key read as the
  // integer 1 is not found under "1".
  for (size_t i = 0; i + 1 < v.size(); i += 2)
    if (v[i].type_ == Type::String && v[i].text_ == key) return &v[i + 1];
  return nullptr;
}

void Node::AddEntry(Node key, Node value) {
  if (type_ == Type::Null) *this = Mapping().WithMark(mark_);
  if (type_ != Type::Mapping) return;
  Body& b = MutableBody();
  b.tree_size += key.TreeSize() + value.TreeSize();
  b.nodes.push_back(std::move(key));
  b.nodes.push_back(std::move(value));
}

void Node::Set(std::string_view key, Node value) {
  if (type_ == Type::Mapping && body_) {
    auto& v = body_->nodes;
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      if (v[i].type_ == Type::String && v[i].text_ == key) {
        // Detaching may give this node a new Body, leaving v on the old one. The index holds for
        // both, so the write goes through b.
        Body& b = MutableBody();
        b.tree_size = b.tree_size - b.nodes[i + 1].TreeSize() + value.TreeSize();
        b.nodes[i + 1] = std::move(value);
        return;
      }
    }
  }
  AddEntry(String(std::string(key)), std::move(value));
}

bool Node::Erase(std::string_view key) {
  if (type_ != Type::Mapping || !body_) return false;
  auto& v = body_->nodes;
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    if (v[i].type_ == Type::String && v[i].text_ == key) {
      Body& b = MutableBody();
      // Taken before the erase, while both nodes still exist. For {a: 1, b: [2, 3]} the size is 1
      // + 2 + 4 = 7, and erasing b leaves 3.
      b.tree_size -= b.nodes[i].TreeSize() + b.nodes[i + 1].TreeSize();
      b.nodes.erase(b.nodes.begin() + static_cast<std::ptrdiff_t>(i),
                    b.nodes.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return true;
    }
  }
  return false;
}

// The tree sizes of the ancestors are not kept up to date through these writable references;
// they only serve as a cost measure of freshly read trees.
Node& Node::MutableValueAt(size_t i) { return MutableBody().nodes[2 * i + 1]; }
Node& Node::MutableItem(size_t i) { return MutableBody().nodes[i]; }

uint64_t Node::TreeSize() const { return body_ ? body_->tree_size : 1; }

bool Node::operator==(const Node& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return u_.b == o.u_.b;
    case Type::Int: return u_.i == o.u_.i;
    case Type::Uint: return u_.u == o.u_.u;
    case Type::Float: return u_.f == o.u_.f;
    case Type::String: return text_ == o.text_;
    case Type::Sequence:
    case Type::Mapping: {
      // Shared children need no walk. This also makes a sequence holding .nan equal to its own
      // copy, although two NaN floats compare unequal.
      if (body_ == o.body_) return true;
      size_t n = body_ ? body_->nodes.size() : 0, m = o.body_ ? o.body_->nodes.size() : 0;
      if (n != m) return false;
      // Compares position by position, so mappings with the same entries in another order are not
      // equal.
      for (size_t i = 0; i < n; ++i)
        if (!(body_->nodes[i] == o.body_->nodes[i])) return false;
      return true;
    }
  }
  return false;
}

namespace {

// Texts are added without quotes or escapes, so the result suits messages but cannot be parsed
// back: one item "a b" and two items a and b both give "[a b]".
void DescribeTo(const Node& n, std::string& out) {
  switch (n.type()) {
    case Type::Null: out += "<nil>"; return;
    case Type::Sequence: {
      out += '[';
      bool first = true;
      for (const Node& c : n.Items()) {
        if (!first) out += ' ';
        first = false;
        DescribeTo(c, out);
      }
      out += ']';
      return;
    }
    case Type::Mapping: {
      out += "map[";
      for (size_t i = 0; i < n.size(); ++i) {
        if (i) out += ' ';
        DescribeTo(n.KeyAt(i), out);
        out += ':';
        DescribeTo(n.ValueAt(i), out);
      }
      out += ']';
      return;
    }
    default: out += n.Text(); return;
  }
}

}  // namespace

std::string Describe(const Node& n) {
  std::string out;
  DescribeTo(n, out);
  return out;
}

}  // namespace torvane::yaml

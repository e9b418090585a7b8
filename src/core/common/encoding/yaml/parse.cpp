// YAML text into the neutral tree, over the event parser of yaml-cpp. The tree is built here
// rather than by the library's own node API so that duplicate keys, merge keys, alias
// expansion and scalar resolution follow the rules in yaml.h.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <istream>
#include <limits>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>

#include "core/common/encoding/yaml/number.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Digits with a point or an exponent (or both): [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool point = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // A point needs a digit on at least one side: ".5" and "5." pass, while "." and "+." do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Digits alone are refused here. "08" fails as an octal integer, and without this test it would
  // come back as the float 8 instead of staying a text.
  return i == s.size() && (point || exponent);
}

bool StartsLikeNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '.');
}

// The order decides the type. ParseInt goes first, so whatever fits 64 signed bits is an Int, and
// only values from 2^63 to 2^64-1 become Uint. A longer run of digits fails both and has neither
// point nor exponent, so the caller gets nothing and keeps the text.
std::optional<Node> ResolveNumber(std::string_view s) {
  if (!StartsLikeNumber(s)) return std::nullopt;
  if (auto i = ParseInt(s); i.ok()) return Node::Int(*i);
  if (auto u = ParseUint(s); u.ok()) return Node::Uint(*u);
  if (LooksLikeFloat(s))
    if (auto f = ParseFloat(s); f.ok()) return Node::Float(*f);
  return std::nullopt;
}

// Only these exact spellings count; ".iNf" stays a text. ResolveNumber lets them through to here
// because they hold no digits.
std::optional<Node> ResolveSpecialFloat(std::string_view s) {
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return Node::Float(std::numeric_limits<double>::infinity());
  if (IsOneOf(s, {"-.inf", "-.Inf", "-.INF"}))
    return Node::Float(-std::numeric_limits<double>::infinity());
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"}))
    return Node::Float(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

std::optional<Node> ResolveBool(std::string_view s) {
  if (IsOneOf(s, {"true", "True", "TRUE"})) return Node::Bool(true);
  if (IsOneOf(s, {"false", "False", "FALSE"})) return Node::Bool(false);
  return std::nullopt;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF, and no noncharacters (U+FDD0 to U+FDEF and the last two code points of every
// plane), which YAML writers cannot carry through.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t r;
    // The lead byte gives the length and the top bits. 0xC0 and 0xC1 are left out because they
    // could only begin overlong forms, and 0xF5 upwards because they would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, r = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, r = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, r = c & 0x07;
    else
      return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for C3 A9, r starts as 3 and becomes (3 << 6) | 0x29
      // = 0xE9.
      r = (r << 6) | (cc & 0x3F);
    }
    // The lower bound for each length catches overlong forms, such as E0 80 80 for zero. The mask
    // clears the last bit and ignores the plane, so one test finds U+FFFE, U+FFFF, U+1FFFE,
    // U+1FFFF and so on.
    if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) ||
        (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xFDD0 && r <= 0xFDEF) ||
        (r & 0xFFFE) == 0xFFFE)
      return false;
    i += len;
  }
  return true;
}

bool IsNullWord(std::string_view s) { return IsOneOf(s, {"", "~", "null", "Null", "NULL"}); }

// A key that identifies equal scalar keys of a mapping (0x10 and 16 are the same key).
std::string CanonicalKey(const Node& k) {
  // The leading letter keeps types apart: the integer 1 gives "i1" and the quoted text '1' gives
  // "s1", so both may stand in one mapping. Floats go through a fresh node to lose their source
  // text, which makes 1e3 and 1000.0 the same key.
  switch (k.type()) {
    case Type::Null: return "n";
    case Type::Bool: return k.AsBool() ? "b1" : "b0";
    case Type::Int: return "i" + std::to_string(k.AsInt());
    case Type::Uint: return "u" + std::to_string(k.AsUint());
    case Type::Float: return "f" + Node::Float(k.AsFloat()).Text();
    case Type::String: return "s" + k.Text();
    default: return "c" + Describe(k);
  }
}

std::string KeyForMessage(const Node& k) {
  if (k.IsScalar()) return "\"" + k.Text() + "\"";
  return Describe(k);
}

// Lets an istream read the caller's bytes in place, without a copy. The bytes must outlive the
// buffer; once the get area is used up, the default underflow reports the end of the input.
class MemoryBuf : public std::streambuf {
 public:
  MemoryBuf(const char* data, size_t size) {
    char* p = const_cast<char*>(data);  // read-only use: the get area is never written
    setg(p, p, p + size);
  }
};

// Ends the event stream at the first error recorded by the builder.
struct Abort {};

// Open collections wait on stack_. A finished node goes through Complete, which records its
// anchor, and then Add, which hands it to the innermost open collection or makes it the root.
// Errors leave through Fail, which throws Abort out of the event parser for Parse to catch. A
// builder serves one parse and keeps only a view of the text and a reference to the limits, so
// both must outlive it.
class Builder : public YAML::EventHandler {
 public:
  Builder(std::string_view text, const ParseLimits& limits) : text_(text), limits_(limits) {}

  const Error& error() const { return err_; }
  int documents() const { return documents_; }
  Node TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The event parser reports an empty document without consuming anything when the text at
    // hand cannot start a node (",x"); it would do so forever.
    if (documents_ > 0 && mark.pos <= last_document_pos_)
      Fail(At(mark, "did not find expected node content"));
    last_document_pos_ = mark.pos;
    ++documents_;
  }
  void OnDocumentEnd() override {}

  // A value left out, as after "c:", still counts as a spelled node and can carry an anchor. Its
  // source is the empty plain text.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Spell(mark);
    Node n;
    n.WithMark(ToMark(mark));
    n.SetSource("", true);
    Complete(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Complete records an anchor only when its node is finished, so in "&x [1, *x]" the alias
    // finds nothing here. This keeps the tree free of cycles.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      Fail(At(mark, "alias refers to an anchor whose node is not complete"));
    // The whole subtree is charged for each alias, before it is added. Since an aliased node may
    // itself hold expanded aliases, nested ones add up quickly.
    expanded_ += it->second.TreeSize();
    // The allowance is the larger of the fixed limit and the nodes spelled so far, so a document
    // that spells out 500,000 nodes may add as many again through aliases.
    if (expanded_ > std::max(limits_.alias_expansion, spelled_))
      Fail(At(mark, "document contains excessive aliasing"));
    Node n = it->second;
    Add(std::move(n), /*from_alias=*/true);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Spell(mark);
    // yaml-cpp passes "!" for a quoted or block scalar without a tag and "?" for a plain one.
    if (tag == "!") CheckClosed(mark);
    if (!ValidUtf8(value)) Fail(At(mark, "invalid UTF-8 in a scalar"));
    Complete(Scalar(mark, tag, value), anchor);
  }

  // The anchor waits in the frame until the sequence ends. The tag and the style are ignored, so a
  // tag on a collection does not change its type.
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Spell(mark);
    Frame f;
    f.node = Node::Sequence().WithMark(ToMark(mark));
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }
  void OnSequenceEnd() override {
    Frame f = std::move(stack_.back());
    // The frame must be off the stack before Complete runs, because Add puts the node into
    // stack_.back(), which has to be the parent by then.
    stack_.pop_back();
    Complete(std::move(f.node), f.anchor);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Spell(mark);
    Frame f;
    f.node = Node::Mapping().WithMark(ToMark(mark));
    f.anchor = anchor;
    f.mapping = true;
    stack_.push_back(std::move(f));
  }
  void OnMapEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Merge keys are resolved before the anchor is recorded, so an alias to this mapping sees the
    // merged entries too.
    Complete(FinishMapping(f), f.anchor);
  }

 private:
  void Spell(const YAML::Mark& mark) {
    // The count goes up even when there is no bound, since OnAlias compares against it. With a
    // bound of 5 the sixth node fails.
    if (++spelled_ > limits_.max_nodes && limits_.max_nodes)
      Fail(At(mark, "document has more than " + std::to_string(limits_.max_nodes) + " nodes"));
  }

  // Entries are held back until the mapping ends, because a "<<" can only be resolved once all
  // explicit keys are known, including those after it.
  struct PendingEntry {
    Node key;
    Node value;
    bool merge = false;
  };
  // A collection still being read. A sequence uses only node and anchor. In a mapping, keys and
  // values arrive in turn, and has_key tells which of the two comes next.
  struct Frame {
    Node node;
    YAML::anchor_t anchor = 0;
    bool mapping = false;
    bool has_key = false;
    bool key_from_alias = false;
    Node key;
    std::vector<PendingEntry> entries;
    std::unordered_map<std::string, uint32_t> lines;  // canonical key -> line of first use
    bool any_merge = false;
  };

  // yaml-cpp counts lines and columns from 0 and the tree counts from 1. That is why the At
  // overload for a YAML::Mark adds 1 and the one for a Mark does not.
  static Mark ToMark(const YAML::Mark& m) {
    return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
  }
  static Error At(const YAML::Mark& m, const std::string& msg) {
    return Error::New("yaml: line " + std::to_string(m.line + 1) + ": " + msg);
  }
  static Error At(const Mark& m, const std::string& msg) {
    return Error::New("yaml: line " + std::to_string(m.line) + ": " + msg);
  }

  // Keeps the first error and never returns, so callers may go on as if their check had passed.
  [[noreturn]] void Fail(Error e) {
    if (!err_) err_ = std::move(e);
    throw Abort{};
  }

  // The event parser accepts a quoted scalar that runs to the end of the text once it spans a
  // line break, silently swallowing the rest of the file; a quoted scalar must be closed.
  void CheckClosed(const YAML::Mark& mark) {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return;
    size_t i = static_cast<size_t>(mark.pos);
    const char q = text_[i];
    // A block scalar also comes with the tag "!", but its mark does not stand on a quote, so there
    // is nothing to check.
    if (q != '"' && q != '\'') return;
    for (++i; i < text_.size(); ++i) {
      // A backslash takes the next character with it, so the text "x\" is not closed by its
      // escaped quote. Single quotes know no such escape; there a doubled quote stands for one.
      if (q == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == q) {
        if (q == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'')
          ++i;  // '' inside '...'
        else
          return;
      }
    }
    Fail(At(mark, "found a quoted scalar without its closing quote"));
  }

  Node Scalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
    Node n;
    bool plain = tag == "?";
    if (plain) {
      n = ResolvePlain(value);
    } else if (tag == "!" || tag.compare(0, kTagPrefix.size(), kTagPrefix) != 0) {
      // Quoted, or a tag of the document's own: the text as written.
      n = Node::String(value);
    } else {
      std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
      if (t == "null") {
        if (!IsNullWord(value)) Fail(At(mark, "cannot read \"" + value + "\" as !!null"));
      } else if (t == "bool") {
        auto b = ResolveBool(value);
        if (!b) Fail(At(mark, "cannot read \"" + value + "\" as !!bool"));
        n = *b;
      } else if (t == "int") {
        auto num = ResolveNumber(value);
        // ResolveNumber may also return a float, so "!!int 1.5" is refused here.
        if (!num || !num->IsInteger()) Fail(At(mark, "cannot read \"" + value + "\" as !!int"));
        n = *num;
      } else if (t == "float") {
        // The dotted words come first, as ParseFloat knows only inf, infinity and nan. ParseFloat
        // needs no point, so "!!float 3" gives 3.0, where a plain 3 would be an integer.
        auto num = ResolveSpecialFloat(value);
        if (!num) {
          auto f = ParseFloat(value);
          if (!f.ok()) Fail(At(mark, "cannot read \"" + value + "\" as !!float"));
          num = Node::Float(*f);
        }
        n = *num;
      } else {
        n = Node::String(value);  // !!str, !!binary, !!timestamp and the like keep their text
        plain = t == "merge";     // "!!merge <<" is a merge key like a plain "<<"
      }
    }
    // Done last because the branches above replace n. A tagged scalar does not count as plain,
    // except for !!merge.
    n.SetSource(value, plain);
    n.WithMark(ToMark(mark));
    return n;
  }

  // Entry for nodes spelled in the text; aliases go straight to Add. Anchor 0 means that the node
  // has none.
  void Complete(Node n, YAML::anchor_t anchor) {
    if (anchor) anchors_[anchor] = n;
    Add(std::move(n), false);
  }

  void Add(Node n, bool from_alias) {
    if (stack_.empty()) {
      // Only the first document sets the root. A later one may be empty, as after a closing "---",
      // but content in it is an error.
      if (documents_ <= 1)
        root_ = std::move(n);
      else if (!n.IsNull())
        Fail(At(n.mark(), "the text holds more than one document"));
      return;
    }
    Frame& f = stack_.back();
    if (!f.mapping) {
      f.node.Append(std::move(n));
      return;
    }
    if (!f.has_key) {
      f.key = std::move(n);
      f.has_key = true;
      f.key_from_alias = from_alias;
      return;
    }
    f.has_key = false;
    // Only a plain "<<" written in place merges. A quoted "<<", or an alias to such a scalar, is
    // an ordinary key. Merge keys stay out of lines, so a mapping may hold several.
    bool merge = !f.key_from_alias && f.key.IsString() && f.key.Plain() && f.key.Text() == "<<";
    if (!merge) {
      auto [it, fresh] = f.lines.emplace(CanonicalKey(f.key), f.key.mark().line);
      if (!fresh)
        Fail(At(f.key.mark(), "mapping key " + KeyForMessage(f.key) + " already defined at line " +
                                  std::to_string(it->second)));
    } else {
      f.any_merge = true;
    }
    f.entries.push_back(PendingEntry{std::move(f.key), std::move(n), merge});
  }

  Node FinishMapping(Frame& f) {
    Node& out = f.node;
    if (!f.any_merge) {
      for (auto& e : f.entries) out.AddEntry(std::move(e.key), std::move(e.value));
      return std::move(out);
    }
    // Merged entries go where their "<<" stood; explicit keys win wherever they stand, and of
    // several merged mappings the earlier one wins.
    std::unordered_set<std::string> taken;
    // Starting with the explicit keys keeps a merged entry from taking their place, even when the
    // explicit key stands after the "<<".
    for (auto& [k, line] : f.lines) taken.insert(k);
    auto merge_one = [&](const Node& src, const Node& at) {
      if (!src.IsMapping())
        Fail(At(at.mark(), "map merge requires map or sequence of maps as the value"));
      for (size_t i = 0; i < src.size(); ++i) {
        auto e = src.Entry(i);
        // The insert both tests and claims the key. With "<<: [*extra, *base]" and a port in each,
        // the port of extra is added and the one of base is then skipped.
        if (taken.insert(CanonicalKey(e.key)).second) out.AddEntry(e.key, e.value);
      }
    };
    for (auto& e : f.entries) {
      if (!e.merge) {
        out.AddEntry(std::move(e.key), std::move(e.value));
      } else if (e.value.IsSequence()) {
        for (const Node& src : e.value.Items()) merge_one(src, e.key);
      } else {
        merge_one(e.value, e.key);
      }
    }
    return std::move(out);
  }

  std::string_view text_;
  const ParseLimits& limits_;
  Error err_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Node> anchors_;
  Node root_;
  int documents_ = 0;
  int last_document_pos_ = -1;
  uint64_t spelled_ = 0;   // nodes written out in the text
  uint64_t expanded_ = 0;  // nodes added through aliases
};

}  // namespace

Node ResolvePlain(std::string_view text) {
  Node n;
  if (IsNullWord(text)) {
    n = Node();
  } else if (auto b = ResolveBool(text)) {
    n = *b;
  } else if (auto num = ResolveNumber(text)) {
    n = *num;
  } else if (auto f = ResolveSpecialFloat(text)) {
    n = *f;
  } else {
    n = Node::String(std::string(text));
  }
  // Set last, since each branch above puts a new node in n. "0x1F" thus has the value 31 and still
  // gives back its own spelling.
  n.SetSource(std::string(text), true);
  return n;
}

Result<Node> Parse(std::string_view text, const ParseLimits& limits) {
  MemoryBuf buf(text.data(), text.size());
  std::istream in(&buf);
  Builder builder(text, limits);
  try {
    YAML::Parser parser(in);
    // Runs through all documents, not just the first, so that content or malformed text further on
    // is still reported.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Abort&) {
    return builder.error();
  } catch (const YAML::Exception& e) {
    // Errors raised by yaml-cpp itself, such as bad syntax or nesting past its depth limit, with
    // their marks moved from 0-based to 1-based.
    return Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  return builder.TakeRoot();
}

}  // namespace torvane::yaml

#pragma once
// DomainTrie maps domain names, with three wildcard forms, to a value:
//
//   example.com    that name only
//   *.example.com  names with exactly one more label (a.example.com, not a.b.example.com)
//   .example.com   names with one or more labels before example.com, not example.com itself
//   +.example.com  example.com and every name below it (stored as example.com and .example.com)
//   "*" / "+"      every single-label name / every name
//
// Labels are stored from the top-level label down; the empty label is the dot wildcard. At each
// level a search tries the exact label first, then "*", and the dot wildcard of that level last.
//
// A trie is filled by one task, optionally compacted with Optimize, and then only read (any
// number of readers, no lock). Nodes live in one arena, so pointers returned by Search stay valid
// for the trie's lifetime and deep names cost no recursion anywhere (insert, search, walk, free).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/rules/trie/domain.h"
#include "core/rules/trie/domain_set.h"

namespace torvane::trie {

// The value of a presence-only trie.
struct Empty {};

template <typename T = Empty>
class DomainTrie {
  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using ChildMap = std::unordered_map<std::string, uint32_t, LabelHash, std::equal_to<>>;
  static constexpr uint32_t kNone = UINT32_MAX;

 public:
  class Node {
   public:
    const T& Data() const { return data_; }
    // Whether this node ends an inserted name (a key node).
    bool Inited() const { return inited_; }

   private:
    friend class DomainTrie;
    // Children are inline while there is at most one (childNode_/childStr_), else all in the map.
    std::unique_ptr<ChildMap> childMap_;
    uint32_t childNode_ = kNone;
    std::string childStr_;
    bool inited_ = false;
    T data_{};
  };

  DomainTrie() { nodes_.emplace_back(); }

  // Stores the value for the name; a "+." name stores both the parent name and its dot form.
  // Inserting a name again replaces its value. ErrInvalidDomain leaves the trie unchanged.
  Error Insert(std::string_view domain, T data = T{}) {
    SplitDomain split = ValidAndSplitDomain(domain);
    if (!split.ok) return ErrInvalidDomain;
    std::vector<std::string>& parts = split.parts;
    if (parts.front() == "+") {
      InsertParts(std::span<const std::string>(parts).subspan(1), data);
      parts.front().clear();
    }
    InsertParts(parts, std::move(data));
    return {};
  }

  // The key node that matches the name, or nullptr. Names that do not validate and names that
  // begin with the dot wildcard find nothing.
  const Node* Search(std::string_view domain) const {
    SplitDomain split = ValidAndSplitDomain(domain);
    if (!split.ok || split.parts.front().empty()) return nullptr;
    const Node* found = SearchParts(split.parts);
    return found != nullptr && found->inited_ ? found : nullptr;
  }

  // Reports every stored name with its value until the visitor returns false, in no particular
  // order. A dot-wildcard name is reported in its "+." form (".example.com" as "+.example.com").
  void Foreach(const std::function<bool(std::string_view, const T&)>& fn) const {
    struct Entry {
      uint32_t node;
      uint32_t depth;  // labels on the path including this node's
      std::string_view label;
    };
    std::vector<Entry> stack{{0, 0, {}}};
    std::vector<std::string_view> path;  // top-level label first
    std::string name;
    while (!stack.empty()) {
      const Entry e = stack.back();
      stack.pop_back();
      if (e.depth > 0) {
        path.resize(e.depth - 1);
        path.push_back(e.label);
      }
      const Node& n = nodes_[e.node];
      if (e.depth > 0 && n.inited_) {
        JoinDomain(path, name);
        if (!fn(name, n.data_)) return;
      }
      ForEachChild(n, [&](std::string_view label, uint32_t child) {
        stack.push_back({child, e.depth + 1, label});
      });
    }
  }

  // Compacts the trie in place: single-entry child maps become inline children, empty maps are
  // dropped, larger maps and labels are rebuilt to their exact size. Searches answer as before.
  void Optimize() {
    for (Node& n : nodes_) {
      if (n.childMap_ && n.childMap_->size() <= 1) {
        if (n.childMap_->size() == 1) {
          auto& [label, child] = *n.childMap_->begin();
          n.childStr_ = label;
          n.childNode_ = child;
        }
        n.childMap_.reset();
      } else if (n.childMap_) {
        auto rebuilt = std::make_unique<ChildMap>();
        rebuilt->reserve(n.childMap_->size());
        for (auto& [label, child] : *n.childMap_) rebuilt->emplace(std::string(label), child);
        n.childMap_ = std::move(rebuilt);
      }
      n.childStr_.shrink_to_fit();
    }
    // The arena itself is left as it is: moving nodes would invalidate pointers from Search.
  }

  // True when no name is stored (the root has no child, inline or in its map).
  bool IsEmpty() const {
    const Node& root = nodes_.front();
    return root.childNode_ == kNone && (!root.childMap_ || root.childMap_->empty());
  }

  // The compact read-only set of all stored names (values are not kept); nullptr when empty.
  std::unique_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> names;
    Foreach([&](std::string_view name, const T&) {
      names.emplace_back(name);
      return true;
    });
    return DomainSet::Build(std::move(names));
  }

 private:
  uint32_t Child(const Node& n, std::string_view label) const {
    if (n.childMap_) {
      auto it = n.childMap_->find(label);
      return it == n.childMap_->end() ? kNone : it->second;
    }
    return n.childNode_ != kNone && n.childStr_ == label ? n.childNode_ : kNone;
  }

  template <typename Fn>
  static void ForEachChild(const Node& n, Fn&& fn) {
    if (n.childMap_) {
      for (const auto& [label, child] : *n.childMap_) fn(label, child);
    } else if (n.childNode_ != kNone) {
      fn(n.childStr_, n.childNode_);
    }
  }

  uint32_t GetOrNewChild(uint32_t parent, const std::string& label) {
    if (uint32_t c = Child(nodes_[parent], label); c != kNone) return c;
    const auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();  // deque: references to other nodes stay valid
    Node& n = nodes_[parent];
    if (n.childMap_) {
      n.childMap_->emplace(label, id);
    } else if (n.childNode_ == kNone) {
      n.childNode_ = id;
      n.childStr_ = label;
    } else {
      n.childMap_ = std::make_unique<ChildMap>();
      n.childMap_->emplace(std::move(n.childStr_), n.childNode_);
      n.childMap_->emplace(label, id);
      n.childStr_.clear();
      n.childNode_ = kNone;
    }
    return id;
  }

  void InsertParts(std::span<const std::string> parts, T data) {
    uint32_t node = 0;
    for (size_t i = parts.size(); i-- > 0;) node = GetOrNewChild(node, parts[i]);
    nodes_[node].inited_ = true;
    nodes_[node].data_ = std::move(data);
  }

  // The recursive search of the trie, run on an explicit stack: with parts[0..n) left at a node,
  // take the exact child of parts[n-1], then the "*" child, and settle for the node's dot-wildcard
  // child (which stands for all remaining labels) when neither leads to a key node.
  const Node* SearchParts(const std::vector<std::string>& parts) const {
    struct Frame {
      uint32_t node;
      uint32_t left;
      uint8_t stage;  // 0: try exact, 1: exact returned, 2: "*" returned
    };
    std::vector<Frame> stack{{0, static_cast<uint32_t>(parts.size()), 0}};
    const Node* result = nullptr;  // the value of the frame that returned last
    auto isKey = [](const Node* n) { return n != nullptr && n->inited_; };
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& n = nodes_[f.node];
      if (f.stage == 0) {
        if (f.left == 0) {
          result = &n;
          stack.pop_back();
          continue;
        }
        f.stage = 1;
        if (uint32_t c = Child(n, parts[f.left - 1]); c != kNone) {
          stack.push_back({c, f.left - 1, 0});
          continue;
        }
        result = nullptr;
      }
      if (f.stage == 1) {
        if (isKey(result)) {
          stack.pop_back();
          continue;
        }
        f.stage = 2;
        if (uint32_t c = Child(n, "*"); c != kNone) {
          stack.push_back({c, f.left - 1, 0});
          continue;
        }
        result = nullptr;
      }
      if (!isKey(result)) {
        uint32_t dot = Child(n, "");
        result = dot == kNone ? nullptr : &nodes_[dot];
      }
      stack.pop_back();
    }
    return result;
  }

  // The name of a key node from its labels (top-level first); a leading dot wildcard is "+".
  static void JoinDomain(const std::vector<std::string_view>& path, std::string& out) {
    out.clear();
    for (size_t i = path.size(); i-- > 0;) {
      if (i + 1 != path.size()) out += '.';
      if (i + 1 == path.size() && path[i].empty()) {
        out += '+';
      } else {
        out += path[i];
      }
    }
  }

  std::deque<Node> nodes_;  // nodes_[0] is the root
};

// IsEmpty for a trie that may be absent.
template <typename T>
bool IsEmpty(const DomainTrie<T>* trie) {
  return trie == nullptr || trie->IsEmpty();
}

}  // namespace torvane::trie

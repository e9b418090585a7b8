/*
 * Fills the matching structures from rule-set files or inline entries, and writes the set-based
 * ones back to binary. Text and YAML content is cut into entries that go one by one to Insert,
 * between a Reset and a FinishInsert; for domains that last step turns the trie into the set that
 * Match reads. Binary content takes another path: it is decompressed, its header is checked, and
 * FromJwn installs a ready set without Insert or FinishInsert. A refused entry costs just that
 * entry, while a bad header, image or format fails the whole parse.
 */
#include "core/rules/provider/strategy.h"

#include <zstd.h>

#include <algorithm>
#include <set>

#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/constant/metadata.h"
#include "core/log/log.h"
#include "core/rules/common/payload.h"

namespace torvane::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

const Error ErrInvalidFormat = Error::Sentinel("invalid format");
const Error ErrInvalidJwnMagic = Error::Sentinel("invalid JwnMagic bytes");
const Error ErrInvalidBehavior = Error::Sentinel("invalid behavior");
const Error ErrJwnLengthInvalid = Error::Sentinel("length is invalid");
const Error ErrNoPayload = Error::Sentinel("file must have a `payload` field");
const Error ErrNoRule = Error::Sentinel("file doesn't have any rule");

// ---- domain ----

void DomainStrategy::Reset() {
  count_ = 0;
  trie_ = std::make_unique<trie::DomainTrie<>>();
  // The old set goes at once, so until FinishInsert or FromJwn supplies a new one, Match misses
  // and WriteJwn fails.
  set_.reset();
}

void DomainStrategy::Insert(std::string_view entry) {
  // FinishInsert and FromJwn drop the trie, so an Insert after either starts an empty one, and the
  // next FinishInsert replaces the earlier set instead of adding to it.
  if (!trie_) trie_ = std::make_unique<trie::DomainTrie<>>();
  // The trie's Insert gives an error that tests true when it refuses the name. A slash is caught
  // first, so "example.com/path" is logged and not counted.
  if (entry.find('/') != std::string_view::npos || trie_->Insert(entry)) {
    log::Warnln("invalid domain:[%s]", entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // With the trie gone, a second FinishInsert without new entries leaves the set as it is.
  if (trie_) set_ = trie_->NewDomainSet();
  trie_.reset();
}

bool DomainStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return set_ && set_->Has(m.RuleHost());
}

Error DomainStrategy::FromJwn(std::span<const uint8_t> data, int64_t count) {
  // Reads into a local first, so a damaged image leaves the current set and count untouched.
  auto set = trie::ReadDomainSetBin(data);
  if (!set.ok()) return set.error();
  set_ = std::move(*set);
  trie_.reset();
  count_ = count;
  return Error();
}

Error DomainStrategy::WriteJwn(std::vector<uint8_t>& out) const {
  if (!set_) return Error::New("nil domainSet");
  set_->WriteBin(out);
  return Error();
}

// Foreach walks names in the order of their reversed text, so they are copied and sorted to come
// out in plain text order. A name whose "+." form is also held is left out: of "example.com" and
// "+.example.com" just the second reaches fn.
void DomainStrategy::DumpJwn(const std::function<bool(std::string_view)>& fn) const {
  if (!set_) return;
  std::vector<std::string> all;
  set_->Foreach([&](std::string_view d) {
    all.emplace_back(d);
    return true;
  });
  std::sort(all.begin(), all.end());
  std::set<std::string, std::less<>> present(all.begin(), all.end());
  for (const auto& d : all) {
    if (present.count("+." + d)) continue;
    if (!fn(d)) return;
  }
}

// ---- address ranges ----

void IpcidrStrategy::Reset() {
  count_ = 0;
  // Leaves an empty set, not a null one, so WriteJwn after a Reset does not report "nil cidrSet".
  set_ = cidr::NewIpCidrSet();
}

void IpcidrStrategy::Insert(std::string_view entry) {
  if (!set_) set_ = cidr::NewIpCidrSet();
  if (set_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[%s]", entry);
    return;
  }
  ++count_;
}

void IpcidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

bool IpcidrStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  if (!set_) return false;
  // Has to run before DstIP is read: the call takes no arguments and its result is not used, so an
  // address it finds can count here only through the metadata. Without a resolver, the address
  // already there is tested.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_->IsContain(m.DstIP);
}

Error IpcidrStrategy::FromJwn(std::span<const uint8_t> data, int64_t count) {
  auto set = cidr::ReadIpCidrSet(data);
  if (!set.ok()) return set.error();
  set_ = std::move(*set);
  count_ = count;
  return Error();
}

Error IpcidrStrategy::WriteJwn(std::vector<uint8_t>& out) const {
  if (!set_) return Error::New("nil cidrSet");
  set_->WriteBin(out);
  return Error();
}

void IpcidrStrategy::DumpJwn(const std::function<bool(std::string_view)>& fn) const {
  if (!set_) return;
  set_->Foreach([&](const net::Prefix& p) { return fn(p.String()); });
}

std::vector<cidr::IpRange> IpcidrStrategy::ToIpCidr() const {
  return set_ ? set_->ToIPSet() : std::vector<cidr::IpRange>{};
}

// ---- classical ----

void ClassicalStrategy::Insert(std::string_view entry) {
  common::RulePayload p = common::ParseRulePayload(entry, false);
  Error err;
  // Refused before the parser is asked, so these three stay out whatever parser was supplied.
  if (p.keyword == "MATCH" || p.keyword == "RULE-SET" || p.keyword == "SUB-RULE") {
    err = Errorf("unsupported rule type on classical rule-set: %s", p.keyword);
  } else if (!parse_) {
    err = Error::New("no rule parser");
  } else {
    auto rule = parse_(p.keyword, p.payload, "", p.params, nullptr);
    if (rule.ok()) {
      rules_.push_back(*rule);
      return;
    }
    err = rule.error();
  }
  log::Warnln("parse classical rule [%s] error: %s", entry, err);
}

bool ClassicalStrategy::Match(constant::Metadata& m,
                              const constant::RuleMatchHelper& helper) const {
  // Stops at the first rule that matches and passes on just the yes or no; the rest of that rule's
  // result is dropped.
  for (const auto& r : rules_)
    if (r->Match(m, helper).matched) return true;
  return false;
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior.value) {
    case RuleBehavior::Domain: return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR: return std::make_shared<IpcidrStrategy>();
    case RuleBehavior::Classical: return std::make_shared<ClassicalStrategy>(parse);
    default: return nullptr;
  }
}

// Unlike RulesParse, this reports no error when nothing is accepted; a caller that cares has to
// look at Count().
void RulesParseInline(RuleStrategy& strategy, const std::vector<std::string>& entries) {
  strategy.Reset();
  for (const auto& e : entries)
    if (!e.empty()) strategy.Insert(e);
  strategy.FinishInsert();
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The result is a view into the caller's text, valid only as long as that text. For " ab " the
  // first kept index is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first element of "payload", else of "rules", of a decoded document; none when the text
// is not such a document (or both lists are missing or empty). ok is false on a decode failure.
struct Decoded {
  bool ok = false;
  std::optional<std::string> entry;
};

Decoded DecodePayload(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc.ok()) return {};
  if (doc->IsNull()) return {true, std::nullopt};
  if (!doc->IsMapping()) return {};
  // "payload" goes first. If it is missing, null or empty, "rules" gets its turn; if it is some
  // other non-list value, the document fails at once.
  for (const char* key : {"payload", "rules"}) {
    const yaml::Node* list = doc->Find(key);
    if (!list || list->IsNull()) continue;
    if (!list->IsSequence()) return {};
    for (const auto& item : list->Items())
      if (!item.IsScalar()) return {};
    if (!list->empty())
      return {true, list->IsNull()        ? std::string()
                    : (*list)[0].IsNull() ? std::string()
                                          : (*list)[0].Text()};
  }
  return {true, std::nullopt};
}

// The entry of a simple item line ("- x", "- 'x'", "- \"x\""), without the YAML parser; none
// when the line needs the parser to be read right.
std::optional<std::string> FastItem(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.size() < 2 || t[0] != '-' || (t[1] != ' ' && t[1] != '\t')) return std::nullopt;
  t = TrimSpace(t.substr(1));
  if (t.empty()) return std::nullopt;
  if (t.front() == '\'') {
    // A lone quote is both front and back of the text, so the size is tested as well.
    if (t.size() < 2 || t.back() != '\'') return std::nullopt;
    std::string out;
    std::string_view in = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\'') {
        // Inside single quotes YAML writes a quote as two: 'it''s' yields it's. A single one in
        // the middle is left to the parser.
        if (i + 1 < in.size() && in[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        return std::nullopt;
      }
      out += in[i];
    }
    return out;
  }
  if (t.front() == '"') {
    if (t.size() < 2 || t.back() != '"') return std::nullopt;
    std::string_view in = t.substr(1, t.size() - 2);
    if (in.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
    return std::string(in);
  }
  // These characters can have a YAML meaning at the start of a value, so a bare *.example.com goes
  // to the parser, while +.example.com is taken as it stands.
  if (std::string_view("[]{}&*!|>%@`#,?:-").find(t.front()) != std::string_view::npos)
    return std::nullopt;
  // A colon followed by a space or the line end would make a mapping, and a space before # starts
  // a comment. Colons inside a value do no harm: 2001:db8::/32 stays on the fast path.
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
      t.back() == ':')
    return std::nullopt;
  return std::string(t);
}

// Reads the list line by line instead of decoding the whole document. It first looks for the line
// that opens the list, then treats each later line as one item.
Error ParseYaml(std::span<const uint8_t> content, RuleStrategy& strategy) {
  std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
  std::string prefix;
  bool found = false;
  std::string buf;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    const bool has_nl = nl != std::string_view::npos;
    std::string_view line = all.substr(pos, has_nl ? nl + 1 - pos : std::string_view::npos);
    pos = has_nl ? nl + 1 : all.size();
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (!found) {
      buf.append(line);
      const size_t keep = buf.size();
      if (!has_nl) buf += '\n';
      // Tries the line as a list header by adding an empty item. "payload:" then decodes to one
      // empty entry and becomes the prefix; "name: x" gives no entry, is dropped, and the next
      // line is tried on its own.
      buf += "  - ''";
      Decoded d = DecodePayload(buf);
      if (!d.ok || !d.entry) {
        buf.clear();
        continue;
      }
      buf.resize(keep);
      prefix = buf;
      if (!has_nl) prefix += '\n';
      found = true;
      continue;
    }
    if (auto fast = FastItem(line)) {
      if (!fast->empty()) strategy.Insert(*fast);
      continue;
    }
    // Puts the header line before this one item so that it decodes as a complete document. No
    // earlier item is involved, so a line that fails is skipped without affecting the others.
    std::string doc = prefix;
    doc.append(line);
    Decoded d = DecodePayload(doc);
    if (!d.ok || !d.entry) continue;
    if (!d.entry->empty()) strategy.Insert(*d.entry);
  }
  // Without a list start this is no rule set (an error page, an empty body), whatever the last
  // line ends with.
  if (!found) return ErrNoPayload;
  return Error();
}

// Most significant byte first: six zero bytes, then 1 and 2, give 258. The caller must make sure
// that eight bytes are there.
uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> content) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(),
                                                              ZSTD_freeDStream);
  if (!ds) return Error::New("zstd: out of memory");
  ZSTD_initDStream(ds.get());
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  size_t last = 1;
  for (;;) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    const size_t r = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(r)) return Errorf("zstd: %s", ZSTD_getErrorName(r));
    // Checked before the chunk is appended, so the output never grows past the cap, however far a
    // small input expands.
    if (out.size() + ob.pos > kMaxJwnBytes)
      return Errorf("zstd: content is larger than %d bytes", kMaxJwnBytes);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(ob.pos));
    last = r;
    // A full chunk may mean that decoded bytes still wait inside the decoder, so used-up input
    // alone does not end the loop; the last call must also leave room in the chunk.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (content.empty()) return errors::UnexpectedEOF;
  if (last != 0) return errors::UnexpectedEOF;  // the stream stopped inside a frame
  return out;
}

}  // namespace

Error RulesJwnParse(std::span<const uint8_t> content, RuleStrategy& strategy) {
  // A classical strategy has no binary form and fails this cast.
  auto* jwn = dynamic_cast<JwnRuleStrategy*>(&strategy);
  if (!jwn) return ErrInvalidFormat;
  auto plain = Decompress(content);
  if (!plain.ok()) {
    // A stream that ends inside the header reads as a short header.
    return plain.error();
  }
  std::span<const uint8_t> b(*plain);
  // Here and below, EOF_ means the data ends exactly where a field would begin, and UnexpectedEOF
  // that it ends inside one: 5 bytes give the first, 9 the second.
  if (b.size() < 4) return b.empty() ? errors::EOF_ : errors::UnexpectedEOF;
  if (b[0] != 'J' || b[1] != 'W' || b[2] != 'N' || b[3] != 1) return ErrInvalidJwnMagic;
  if (b.size() < 5) return errors::EOF_;
  if (b[4] != strategy.Behavior().Byte()) return ErrInvalidBehavior;
  if (b.size() < 13) return b.size() == 5 ? errors::EOF_ : errors::UnexpectedEOF;
  const auto count = static_cast<int64_t>(BigEndian64(b.data() + 5));
  if (b.size() < 21) return b.size() == 13 ? errors::EOF_ : errors::UnexpectedEOF;
  const auto extra = static_cast<int64_t>(BigEndian64(b.data() + 13));
  // A length with its top bit set turns negative in the cast and is refused here. The next test
  // subtracts 21 from a size already known to be at least 21, so it cannot wrap.
  if (extra < 0) return ErrJwnLengthInvalid;
  if (static_cast<uint64_t>(extra) > b.size() - 21) return errors::UnexpectedEOF;
  // The image follows the extra bytes: with extra = 4 it starts at byte 25. The span points into a
  // buffer that is freed on return, so FromJwn must not keep it.
  return jwn->FromJwn(b.subspan(21 + static_cast<size_t>(extra)), count);
}

Result<std::vector<uint8_t>> WriteJwnFile(const JwnRuleStrategy& strategy,
                                          std::span<const uint8_t> extra) {
  std::vector<uint8_t> plain = {'J', 'W', 'N', 1, strategy.Behavior().Byte()};
  auto put64 = [&](uint64_t v) {
    // Shifts by 56 down to 0, the byte order that BigEndian64 reads back.
    for (int i = 7; i >= 0; --i) plain.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put64(static_cast<uint64_t>(strategy.Count()));
  put64(extra.size());
  plain.insert(plain.end(), extra.begin(), extra.end());
  if (Error e = strategy.WriteJwn(plain)) return e;
  // ZSTD_compressBound is the worst-case size, so one call is enough; the buffer is then cut to
  // the bytes really written.
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  if (ZSTD_isError(n)) return Errorf("zstd: %s", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Error RulesParse(std::span<const uint8_t> content, RuleStrategy& strategy, RuleFormat format) {
  // Comes before the format is even looked at, so after a failure the strategy no longer has its
  // earlier rules. To keep a working set, parse into a fresh strategy.
  strategy.Reset();
  // Returns directly, since FromJwn has already installed a finished set.
  if (format == RuleFormat::JwnRule) return RulesJwnParse(content, strategy);
  if (format == RuleFormat::TextRule) {
    std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      std::string_view line =
          all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
      pos = nl == std::string_view::npos ? all.size() : nl + 1;
      line = TrimSpace(line);
      if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
      strategy.Insert(line);
    }
  } else if (format == RuleFormat::YamlRule) {
    if (Error e = ParseYaml(content, strategy)) return e;
  } else {
    return ErrInvalidFormat;
  }
  strategy.FinishInsert();
  // A text that gives no rule (an error page, an empty body, lines that are all refused) would
  // replace a working set with nothing; the binary form states its count and may be empty.
  if (strategy.Count() == 0) return ErrNoRule;
  return Error();
}

}  // namespace torvane::rules::provider

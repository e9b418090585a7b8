#pragma once
// The option decoder: fills a typed option record (structure/fields.h) from a loosely typed
// option map, the mapping of one proxy, group, provider, listener or plug-in.
//
// Each field's tag text under the decoder's tag key names the map key that feeds it. The key is
// looked up exactly first, then by a relaxed comparison (the key rewriter applied to both sides,
// then letters compared without regard to case). Values convert by fixed rules; with
// LenientTypes also numbers from texts ("0x1F", "010", "1_000"), texts from numbers (1.5 gives
// "1.5E+00"), booleans from integers and integers from floating numbers (truncated). A number
// that does not fit its field is an error, whether it came as a number or as a text. Null
// values leave fields as they were. All problems of one record come back together, joined by
// ",", the missing required keys last ("'%s' has unset fields: %s").
//
// A decoder holds only its settings and may be shared by tasks.
#include <string>
#include <string_view>

#include "core/common/encoding/structure/fields.h"
#include "core/common/runtime/error.h"

namespace torvane::structure {

using KeyRewriterFunc = std::string (*)(std::string_view);

struct DecoderSettings {
  std::string TagKey;  // e.g. "proxy"
  bool LenientTypes = false;
  KeyRewriterFunc KeyRewriter = nullptr;  // none: keys are compared as written
};

// Replaces every "_" with "-": the rewriter of the "proxy" and "inbound" decoders, so that
// skip_cert_verify matches skip-cert-verify.
std::string DashKeyRewrite(std::string_view key);
inline constexpr KeyRewriterFunc DashKeyRewriter = &DashKeyRewrite;

class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : settings_(std::move(settings)) {}

  const DecoderSettings& settings() const { return settings_; }

  // Decodes a mapping (null counts as an empty one) into a record.
  template <HasFields T>
  Error Decode(const Node& source, T* target) const {
    if (!target) return Error::New("decode must recive a ptr struct");
    return DecodeRoot(source, target, *OpsOf<T>());
  }

 private:
  Error DecodeRoot(const Node& source, void* target, const TypeOps& ops) const;

  DecoderSettings settings_;
};

inline Decoder NewDecoder(DecoderSettings settings) { return Decoder(std::move(settings)); }

// Simple Unicode case folding of a text (ASCII, Latin, Greek, Cyrillic and Armenian letters and
// the special folds of those scripts), for comparisons without regard to case.
std::string FoldCase(std::string_view s);

}  // namespace torvane::structure

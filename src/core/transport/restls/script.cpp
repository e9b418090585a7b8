#include "core/transport/restls/script.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/transport/restls/records.h"

namespace torvane::transport::restls {

namespace {

uint32_t Draw(uint32_t range) {
  if (range == 0) return 0;
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  return r % range;
}

// The per-process draws: the same script line draws the same size for every adapter of the
// process, and another process draws anew. The draw is a keyed hash of the script text and the
// line under a key made once a process, so nothing is kept for each script a process has seen
// (a table of past scripts grew with every distinct script parsed).
uint32_t ProcessDraw(const std::array<unsigned char, 32>& text_digest, size_t line,
                     uint32_t range) {
  if (range == 0) return 0;
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    return k;
  }();
  unsigned char input[40];
  const uint64_t index = line;
  std::memcpy(input, text_digest.data(), text_digest.size());
  std::memcpy(input + text_digest.size(), &index, sizeof(index));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input, sizeof(input), mac, &mac_len);
  uint64_t r = 0;
  std::memcpy(&r, mac, sizeof(r));
  return static_cast<uint32_t>(r % range);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number at the front of s, taken off it.
bool Number(std::string_view& s, uint32_t& out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

}  // namespace

Result<Script> Script::Parse(std::string_view text) {
  Script script;
  if (Trim(text).empty()) return script;
  size_t index = 0;
  std::array<unsigned char, 32> digest{};  // of the whole text, made at its first per-process line
  bool digested = false;
  for (size_t pos = 0; pos <= text.size(); ++index) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view raw = Trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    auto bad = [&] { return Errorf("restls: bad script line %q", std::string(raw)); };
    std::string_view s = raw;
    ScriptLine line;
    if (!Number(s, line.size)) return bad();
    if (!s.empty() && (s.front() == '~' || s.front() == '?')) {
      line.random =
          s.front() == '~' ? ScriptLine::Random::PerConnection : ScriptLine::Random::PerProcess;
      s.remove_prefix(1);
      if (!Number(s, line.range)) return bad();
    }
    if (!s.empty() && s.front() == '<') {
      s.remove_prefix(1);
      uint32_t n = 0;
      if (!Number(s, n) || n == 0 || n > 255) return bad();
      line.responses = static_cast<uint8_t>(n);
    }
    if (!s.empty()) return bad();
    if (static_cast<uint64_t>(line.size) + (line.range > 0 ? line.range - 1 : 0) > kMaxRecordBody)
      return Errorf("restls: script line %q is longer than a record (%d bytes)", std::string(raw),
                    kMaxRecordBody);
    if (line.random == ScriptLine::Random::PerProcess) {
      if (!digested) {
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
        digested = true;
      }
      line.process_draw = ProcessDraw(digest, index, line.range);
    }
    script.lines_.push_back(line);
  }
  return script;
}

std::vector<ScriptStep> Script::ForConnection() const {
  std::vector<ScriptStep> steps;
  steps.reserve(lines_.size());
  for (const ScriptLine& l : lines_) {
    size_t size = l.size;
    if (l.random == ScriptLine::Random::PerConnection) size += Draw(l.range);
    if (l.random == ScriptLine::Random::PerProcess) size += l.process_draw;
    steps.push_back({std::max(size, kAuthHeaderSize), l.responses});
  }
  return steps;
}

}  // namespace torvane::transport::restls

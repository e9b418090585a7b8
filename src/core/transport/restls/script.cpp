#include "core/transport/restls/script.h"

#include <openssl/rand.h>

#include <charconv>
#include <map>
#include <mutex>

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

// The per-process draws, by script text and line: the same script draws the same sizes for
// every adapter of the process.
uint32_t ProcessDraw(std::string_view text, size_t line, uint32_t range) {
  static std::mutex mu;
  static std::map<std::pair<std::string, size_t>, uint32_t> draws;
  std::lock_guard lk(mu);
  auto [it, fresh] = draws.try_emplace({std::string(text), line}, 0);
  if (fresh) it->second = Draw(range);
  return it->second;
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
    if (line.random == ScriptLine::Random::PerProcess)
      line.process_draw = ProcessDraw(text, index, line.range);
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

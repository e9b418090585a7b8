#include "core/adapter/convert/url.h"

#include <algorithm>

namespace torvane::convert {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; plus_is_blank for query components. None on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]);
      const int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool user_info) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const bool keep = Unreserved(c) ||
                      (user_info && std::string_view("$&+,;=").find(c) != std::string_view::npos);
    if (keep) {
      out.push_back(c);
    } else if (c == ' ' && !user_info) {
      out.push_back('+');
    } else {
      const auto b = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool ValidPort(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return "";
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Query::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Query::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += Escape(k, false) + "=" + Escape(v, false);
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return Escape(text, false); }

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (h.starts_with('[')) {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  const size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::UserInfoText() const {
  if (!user) return "";
  std::string out = Escape(*user, true);
  if (password) out += ":" + Escape(*password, true);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New("net/url: invalid control character in URL");
  URL u;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Error::New("invalid URL escape in fragment");
    u.fragment = std::move(*frag);
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return Error::New("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return Error::New("first path segment in URL cannot contain colon");
  }
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return Error::New("share link without an authority");
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t c = info.find(':');
    auto user = Unescape(info.substr(0, c), false);
    if (!user) return Error::New("invalid userinfo");
    u.user = std::move(*user);
    if (c != std::string_view::npos) {
      auto pass = Unescape(info.substr(c + 1), false);
      if (!pass) return Error::New("invalid userinfo");
      u.password = std::move(*pass);
    }
  }
  // The port after the host (or after "]"), digits only.
  size_t port_from = 0;
  if (authority.starts_with('[')) {
    port_from = authority.find(']');
    if (port_from == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view after = authority.substr(port_from + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1))))
      return Error::New("invalid port after host");
  } else if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    if (!ValidPort(authority.substr(pc + 1))) return Error::New("invalid port after host");
  }
  auto host = Unescape(authority, false);
  if (!host) return Error::New("invalid URL escape in host");
  u.host = std::move(*host);
  auto decoded_path = Unescape(path, false);
  if (!decoded_path) return Error::New("invalid URL escape in path");
  u.path = std::move(*decoded_path);
  u.raw_path = std::string(path);
  return u;
}

}  // namespace torvane::convert

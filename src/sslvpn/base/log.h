#pragma once
// The SSL VPN client's one log sink: every line of the client goes through the callback that the
// embedding application installs, as the print-line form of the values (default text forms, one
// space between every two values, a newline at the end) with the level text "debug", "info" or
// "error". There is no level filter. Without a callback a line is dropped.
//
// Secrets (password, session token, Cookie header, DTLS master secret) are never passed here.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::sslvpn::base {

// The callback takes (message, level) and may be called from any task at once.
using LogCallback = std::function<void(const std::string& message, const std::string& level)>;

void SetLogCallback(LogCallback cb);

namespace detail {
void Emit(const char* level, std::string line);

inline void Append(std::string& out, std::string_view v) { out.append(v); }
inline void Append(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void Append(std::string& out, const std::string& v) { out.append(v); }
inline void Append(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void Append(std::string& out, const Error& e) { out.append(e ? e.Text() : "<nil>"); }
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void Append(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <typename T>
void Append(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    Append(out, v[i]);
  }
  out.push_back(']');
}

template <typename... A>
std::string Line(const A&... a) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, Append(out, a)), ...);
  out.push_back('\n');
  return out;
}
}  // namespace detail

template <typename... A>
void Debug(const A&... a) {
  detail::Emit("debug", detail::Line(a...));
}
template <typename... A>
void Info(const A&... a) {
  detail::Emit("info", detail::Line(a...));
}
template <typename... A>
void Error(const A&... a) {
  detail::Emit("error", detail::Line(a...));
}

// The client's settings, set by Setup at the start of every connect.
struct ClientSettings {
  std::string AgentName;
  std::string AgentVersion;
  // When set by embedding code the gateway's certificate is not verified (TLS nor DTLS). Nothing
  // in this system sets it.
  bool InsecureSkipVerify = false;
};

ClientSettings& Settings();
void Setup();

}  // namespace torvane::sslvpn::base

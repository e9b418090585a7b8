#pragma once
// The logging interface that the network toolkit code (protocol libraries used by adapters,
// listeners and servers) writes through, joined to the core log. Operands are joined as the
// default formatting does: a space between two operands only when neither is a text. A
// message is logged as it stands (a percent sign stays a percent sign).
#include <string>
#include <string_view>

#include "core/common/encoding/format.h"
#include "core/common/runtime/context.h"
#include "core/log/log.h"

namespace torvane::log {

namespace toolkit_detail {
template <typename T>
constexpr bool IsText() {
  return format_detail::kIsStringLike<T> || std::is_same_v<T, const char*> ||
         std::is_same_v<T, char*>;
}

template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_text = true;  // no space before the first operand
  bool first = true;
  auto add = [&](const auto& a) {
    constexpr bool text = IsText<std::decay_t<decltype(a)>>();
    if (!first && !text && !prev_text) out += ' ';
    AppendFormat(out, "%v", a);
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}
}  // namespace toolkit_detail

class ToolkitLogger {
 public:
  // info_to_debug: the toolkit's info messages go to the core log at debug.
  explicit constexpr ToolkitLogger(bool info_to_debug) : info_to_debug_(info_to_debug) {}

  template <typename... A>
  void Trace(const A&... a) const {
    Log(LogLevel::DEBUG, a...);
  }
  template <typename... A>
  void Debug(const A&... a) const {
    Log(LogLevel::DEBUG, a...);
  }
  template <typename... A>
  void Info(const A&... a) const {
    Log(info_to_debug_ ? LogLevel::DEBUG : LogLevel::INFO, a...);
  }
  template <typename... A>
  void Warn(const A&... a) const {
    Log(LogLevel::WARNING, a...);
  }
  template <typename... A>
  void Error(const A&... a) const {
    Log(LogLevel::ERROR, a...);
  }
  template <typename... A>
  [[noreturn]] void Fatal(const A&... a) const {
    PrintFatal(toolkit_detail::Join(a...));
  }
  template <typename... A>
  [[noreturn]] void Panic(const A&... a) const {
    PrintFatal(toolkit_detail::Join(a...));
  }

  // The same with a context, which is ignored.
  template <typename... A>
  void TraceContext(const ContextPtr&, const A&... a) const {
    Trace(a...);
  }
  template <typename... A>
  void DebugContext(const ContextPtr&, const A&... a) const {
    Debug(a...);
  }
  template <typename... A>
  void InfoContext(const ContextPtr&, const A&... a) const {
    Info(a...);
  }
  template <typename... A>
  void WarnContext(const ContextPtr&, const A&... a) const {
    Warn(a...);
  }
  template <typename... A>
  void ErrorContext(const ContextPtr&, const A&... a) const {
    Error(a...);
  }
  template <typename... A>
  [[noreturn]] void FatalContext(const ContextPtr&, const A&... a) const {
    Fatal(a...);
  }
  template <typename... A>
  [[noreturn]] void PanicContext(const ContextPtr&, const A&... a) const {
    Panic(a...);
  }

 private:
  // Joins the operands only when the entry reaches anyone.
  template <typename... A>
  static void Log(LogLevel level, const A&... a) {
    if (Heard(level)) Print(level, toolkit_detail::Join(a...));
  }

  bool info_to_debug_;
};

// Levels as the toolkit names them.
inline constexpr ToolkitLogger kToolkitLogger{false};
// The toolkit's info messages demoted to debug, for chatty libraries.
inline constexpr ToolkitLogger kToolkitInfoToDebugLogger{true};

}  // namespace torvane::log

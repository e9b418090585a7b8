#pragma once
// The method table of the object bound to the page: every method by name, with a converter from
// the page's JSON argument list to the method's parameters and from its result back to JSON.
// `Call` is what the page's binding (the window shell, or the test driver) invokes.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/bridge/convert.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// Result conversion: records give `ToJson()`, plain values their JSON form.
template <typename R>
Json ResultToJson(const R& r) {
  if constexpr (requires { r.ToJson(); }) {
    return r.ToJson();
  } else {
    return Json(r);
  }
}

class MethodTable {
 public:
  // Takes the argument array, gives the result (null for nothing) or the error that fails the
  // page's call.
  using Method = std::function<Result<Json>(const Json& args)>;

  void Add(std::string name, Method method);

  // Binds a callable with typed parameters. Its result may be void (nothing), `Error` (error
  // or nothing), or any value with a JSON form.
  template <typename R, typename... A>
  void Bind(std::string name, std::function<R(A...)> fn) {
    std::string n = name;
    Add(std::move(name), [n, fn = std::move(fn)](const Json& args) -> Result<Json> {
      return Invoke<R, std::decay_t<A>...>(n, fn, args, std::index_sequence_for<A...>{});
    });
  }

  // Calls a method by name with a JSON array of arguments. Unknown methods, a wrong number of
  // arguments and arguments that do not convert are refused with a clear text.
  Result<Json> Call(std::string_view method, const Json& args) const;

  bool Has(std::string_view method) const;
  std::vector<std::string> Names() const;

 private:
  template <typename R, typename... A, typename F, size_t... I>
  static Result<Json> Invoke(const std::string& name, const F& fn, const Json& args,
                             std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(A);
    if (!args.is_array() || args.size() != n) {
      return Error::New(name + ": takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") +
                        ", received " +
                        (args.is_array() ? std::to_string(args.size()) : "no list"));
    }
    std::tuple<Result<A>...> converted{ArgConverter<A>::From(args[I])...};
    Error bad;
    size_t bad_index = 0;
    (
        [&] {
          if (!bad && !std::get<I>(converted).ok()) {
            bad = std::get<I>(converted).error();
            bad_index = I;
          }
        }(),
        ...);
    if (bad) {
      return Error::Wrap(name + ": argument " + std::to_string(bad_index + 1) + ": " + bad.Text(),
                         bad);
    }
    if constexpr (std::is_void_v<R>) {
      fn(std::move(*std::get<I>(converted))...);
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Error>) {
      Error e = fn(std::move(*std::get<I>(converted))...);
      if (e) return e;
      return Json(nullptr);
    } else {
      return ResultToJson(fn(std::move(*std::get<I>(converted))...));
    }
  }

  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace torvane::app::bridge

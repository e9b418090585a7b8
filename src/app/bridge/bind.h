#pragma once
// Binds a member function of `App` into the method table by name.
#include <functional>
#include <string>
#include <utility>

#include "app/bridge/app.h"

namespace torvane::app::bridge {

template <typename R, typename... A>
void BindMember(MethodTable& table, std::string name, App* app, R (App::*m)(A...)) {
  table.Bind<R, A...>(std::move(name),
                      std::function<R(A...)>([app, m](A... a) { return (app->*m)(a...); }));
}

}  // namespace torvane::app::bridge

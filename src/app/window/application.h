#pragma once
// The desktop application's start (the whole of `tarnwell`'s main; see application.cpp for its
// options). Returns the process's exit status, or ends the process itself once the window
// has closed.
namespace torvane::app::window {

int RunApplication(int argc, char** argv);

}  // namespace torvane::app::window

// tarnwell, the desktop application. Everything lives in the window library, so that this
// executable defines no template instances of its own for the toolkit's libraries to bind to.
#include "app/window/application.h"

int main(int argc, char** argv) { return torvane::app::window::RunApplication(argc, argv); }

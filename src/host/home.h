#pragma once
// The core home folder's carried data: the geo databases and rule sets that come with the
// programs in a folder "carried" beside the executable, whose ".config" sub-tree fills a home
// folder. Only missing files are copied; a file the user or the core changed is never replaced,
// so the copy can run at every start.
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::host {

// The carried folder of this executable: "carried" beside it, else the installed
// "../share/tarnwell/carried"; the first that exists, or the first when neither does.
std::string CarriedDataDir();

// Creates `home` (0755, with its parents) and copies every file of `carried`/.config that is
// missing there, folders first, entries in lexical order; a missing carried tree copies
// nothing. The first failure ends the walk and is returned; a folder where a carried file
// belongs is "target path is a directory: <path>".
Error InitializeHome(const std::string& home, const std::string& carried);

}  // namespace torvane::host

#pragma once
// Watches one file through inotify on its folder, so that an editor's write-to-temporary and
// rename, a delete and re-create and a plain write all count. The callback runs on a task of its
// own once the file has been quiet for the quiet period after a change; a burst of events gives
// one call.
#include <functional>
#include <memory>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::component::resource {

class FileWatcher {
 public:
  FileWatcher(std::string path, std::function<void()> callback,
              Duration quiet = std::chrono::milliseconds(100));
  ~FileWatcher();  // Close
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching; a folder that does not exist or cannot be watched is an error.
  Error Start();
  // Stops watching; no callback starts afterwards.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torvane::component::resource

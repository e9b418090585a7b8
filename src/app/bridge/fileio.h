#pragma once
// File helpers shared by the file, archive, process and server methods.
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// "op path: system text", keeping the errno error as cause.
Error PathError(std::string_view op, std::string_view path, int err);
Error WriteAll(int fd, std::string_view data, std::string_view path);
std::string ParentOf(const std::string& path);
// A fresh name in the same folder as path, for a file that is renamed over it.
std::string TempNameBeside(const std::string& path);
// Writes data into a temporary file beside target and renames it over target (through a link
// to the file it names). New files get mode; an existing file keeps its own.
Error ReplaceAtomically(const std::string& target, std::string_view data, unsigned mode);

// The same, for content that arrives in pieces: Open, Write as often as needed, then Commit.
// Until Commit the target is untouched; a writer dropped before it (or after a failure) removes
// its temporary file.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter() { Abort(); }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  Error Open(const std::string& target, unsigned mode);
  Error Write(std::string_view data);
  Error Commit();
  void Abort();

 private:
  int fd_ = -1;
  std::string target_, real_, tmp_;
  unsigned mode_ = 0;
};
Error RemoveAll(const std::string& path);
Error CopyFileContent(const std::string& from, const std::string& to, unsigned mode);
// Hands a path or URI to the desktop's default handler.
Error OpenWithDesktop(const std::string& target);

}  // namespace torvane::app::bridge

#pragma once
// A scratch folder removed with everything in it when the owner goes out of scope, also when the
// test failed on the way.
#include <string>

namespace torvane::testing {

class TempDir {
 public:
  // A new folder /tmp/torvane-<tag>-XXXXXX, readable by all (peers drop to other users).
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` in the folder; its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // The content of the file `name` in the folder ("" when it cannot be read).
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace torvane::testing

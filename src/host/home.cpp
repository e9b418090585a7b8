#include "host/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace torvane::host {

namespace fs = std::filesystem;

namespace {

// Copies one carried file into place; an existing file (or link) is left as it is.
Error CopyCarriedFile(const fs::path& source, const fs::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::New("target path is a directory: " + target.string());
    return Error();
  }
  if (errno != ENOENT)
    return Error::New("stat " + target.string() + ": " + ErrnoError(errno).Text());
  std::ifstream in(source, std::ios::binary);
  if (!in) return Error::New("open " + source.string() + ": " + ErrnoError(errno).Text());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New("read " + source.string() + ": failed");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error::New("mkdir " + target.parent_path().string() + ": " + ec.message());
  // A temporary file linked into place: a failed write leaves no partial file that the next
  // start would take for the user's own, and a file that appeared meanwhile is not replaced.
  fs::path tmp = target;
  tmp += ".tmp-carried";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("open " + tmp.string() + ": " + ErrnoError(errno).Text());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Error::New("write " + target.string() + ": failed");
    }
  }
  fs::permissions(tmp, fs::perms(0644), ec);
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    if (err == EEXIST) return Error();  // written meanwhile by someone else: theirs stays
    return Error::New("write " + target.string() + ": " + ErrnoError(err).Text());
  }
  fs::remove(tmp, ec);
  return Error();
}

}  // namespace

std::string CarriedDataDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = ec ? fs::path(".") : exe.parent_path();
  const fs::path beside = dir / "carried";
  const fs::path installed = (dir / ".." / "share" / "tarnwell" / "carried").lexically_normal();
  if (!fs::is_directory(beside, ec) && fs::is_directory(installed, ec)) return installed.string();
  return beside.string();
}

Error InitializeHome(const std::string& home, const std::string& carried) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return Error::New("mkdir " + home + ": " + ec.message());
  const fs::path root = fs::path(carried) / ".config";
  if (!fs::is_directory(root, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Error::New("open " + root.string() + ": " + ec.message());
    return Error();  // nothing carried, nothing to copy
  }
  // Entries of each folder in lexical order, folders before what they hold.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path rel = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    if (ec) return Error::New("read " + (root / rel).string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    std::vector<fs::path> folders;
    for (const auto& e : entries) {
      const fs::path sub = rel / e.path().filename();
      const fs::path target = fs::path(home) / sub;
      if (e.is_directory(ec)) {
        fs::create_directories(target, ec);
        if (ec) return Error::New("mkdir " + target.string() + ": " + ec.message());
        folders.push_back(sub);
      } else if (Error err = CopyCarriedFile(e.path(), target)) {
        return err;
      }
    }
    stack.insert(stack.end(), folders.rbegin(), folders.rend());
  }
  return Error();
}

}  // namespace torvane::host

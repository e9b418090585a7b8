// File methods of the page: read, write, copy, move, remove, list, open with the desktop.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/paths.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

// POSIX leaves this declaration to the program; the opener is started with this environment.
extern char** environ;

namespace torvane::app::bridge {

// The error number is passed as a value, so a caller should build the error before a cleanup call
// such as close can change errno.
Error PathError(std::string_view op, std::string_view path, int err) {
  Error cause = ErrnoError(err);
  return Error::Wrap(std::string(op) + " " + std::string(path) + ": " + cause.Text(), cause);
}

// A write may accept only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// other 6. An interrupted call is repeated, and empty data succeeds without a write. After a
// failure the bytes already written stay in the file.
Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Staying in the same folder keeps the later rename within one file system, which rename requires.
// The process id separates processes, the counter separates calls within one, and the random part
// helps when an id comes round again beside a leftover file.
std::string TempNameBeside(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 1000000);
}

Error AtomicFileWriter::Open(const std::string& target, unsigned mode) {
  // Drops an unfinished earlier write, so one writer can be opened again.
  Abort();
  target_ = target;
  // Write through a link to the file it names, so the link stays a link.
  real_ = target;
  char buf[PATH_MAX];
  struct stat lst;
  if (lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(target.c_str(), buf))
    real_ = buf;
  struct stat st;
  // An existing file's permissions win over the mode passed in. The mask strips the file type:
  // 0100644 becomes 0644.
  mode_ = stat(real_.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
  tmp_ = TempNameBeside(real_);
  // With O_EXCL a name that is already taken makes the open fail instead of overwriting that file.
  fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
  if (fd_ < 0) {
    // Forgets the name, so that Abort won't unlink a file this writer didn't create.
    tmp_.clear();
    return PathError("open", target, errno);
  }
  return {};
}

Error AtomicFileWriter::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + target_ + ": the file is not open");
  return WriteAll(fd_, data, target_);
}

// The order matters: the data is synced before the rename, so the target's name never points to
// content that hasn't been flushed. The file is closed whatever happened before, later steps are
// skipped after a failure, and the first error is the one returned.
Error AtomicFileWriter::Commit() {
  if (fd_ < 0) return Error::New("write " + target_ + ": the file is not open");
  Error e;
  if (fsync(fd_) != 0) e = PathError("sync", target_, errno);
  if (close(fd_) != 0 && !e) e = PathError("close", target_, errno);
  // Keeps the destructor's Abort from closing the descriptor a second time.
  fd_ = -1;
  // The mode given to open is cut by the umask, so it is set again here: under umask 022 a file of
  // mode 0664 would otherwise come out as 0644.
  if (!e && fchmodat(AT_FDCWD, tmp_.c_str(), mode_, 0) != 0) e = PathError("chmod", target_, errno);
  if (!e && ::rename(tmp_.c_str(), real_.c_str()) != 0) e = PathError("rename", target_, errno);
  if (e) ::unlink(tmp_.c_str());
  tmp_.clear();
  return e;
}

// Does nothing after Commit, which leaves no descriptor and no temporary name, so the destructor
// can call it every time.
void AtomicFileWriter::Abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

// The early returns need no cleanup, because the writer's destructor removes the temporary file.
Error ReplaceAtomically(const std::string& target, std::string_view data, unsigned mode) {
  AtomicFileWriter w;
  if (Error e = w.Open(target, mode)) return e;
  if (Error e = w.Write(data)) return e;
  return w.Commit();
}

// Count must not be negative, as it is turned into a size. Reading stops early at the end of the
// file, so the result can be shorter than asked: 100 bytes wanted from a file cut to 60 give 60.
Result<std::string> ReadRange(int fd, int64_t start, int64_t count, std::string_view path) {
  std::string out;
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, start + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// The bytes of the file open at fd that a range text names (the whole file when empty); the
// descriptor is closed when there is none.
Result<std::pair<int64_t, int64_t>> RangeOf(int fd, const std::string& path,
                                            std::string_view text) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Built before the close, which could change errno.
    Error e = PathError("stat", path, errno);
    close(fd);
    return e;
  }
  auto range = ParseByteRange(text, st.st_size);
  if (!range) close(fd);
  return range;
}

}  // namespace

Result<IOOptions> IOOptions::FromJson(const Json& j) {
  IOOptions o;
  if (Error e = ReadField(j, "Mode", o.Mode)) return e;
  if (Error e = ReadField(j, "Range", o.Range)) return e;
  return o;
}

FlagResult App::WriteFile(const std::string& page_path, const std::string& content,
                          const IOOptions& options) {
  std::string path = ResolvePath(page_path);
  if (Error e = MakeDirAll(ParentOf(path), 0777)) return FlagResult::Fail(e);
  std::string bytes;
  if (options.Mode == "Text") {
    bytes = content;
  } else if (options.Mode == "Binary") {
    // Decoded before the target is opened, so bad Base64 leaves an existing file untouched.
    auto decoded = Base64Decode(content);
    if (!decoded) return FlagResult::Fail(decoded.error());
    bytes = std::move(*decoded);
  } else {
    return FlagResult::Fail("Unsupported IO mode: " + options.Mode);
  }
  if (options.Range.empty()) {
    // A whole-file write lands through a temporary file renamed over the target, so a failure
    // (a full disk) keeps the old content.
    if (Error e = ReplaceAtomically(path, bytes, 0644)) return FlagResult::Fail(e);
    return FlagResult::Ok("Success");
  }
  // A write to a range goes straight into the file, without truncating it, so the bytes outside
  // the range stay.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return FlagResult::Fail(PathError("open", path, errno));
  auto range = RangeOf(fd, path, options.Range);
  // RangeOf has closed the descriptor when it fails; from here on closing it is up to this method.
  if (!range) return FlagResult::Fail(range.error());
  auto [start, end] = *range;
  // Both ends are inclusive: start 10 and end 19 need exactly 10 bytes.
  if (static_cast<int64_t>(bytes.size()) != end - start + 1) {
    close(fd);
    return FlagResult::Fail("data length does not match range length");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        pwrite(fd, bytes.data() + done, bytes.size() - done, start + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = PathError("write", path, errno);
      close(fd);
      return FlagResult::Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) return FlagResult::Fail(PathError("close", path, errno));
  return FlagResult::Ok("Success");
}

FlagResult App::ReadFile(const std::string& page_path, const IOOptions& options) {
  std::string path = ResolvePath(page_path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FlagResult::Fail(PathError("open", path, errno));
  auto range = RangeOf(fd, path, options.Range);
  if (!range) return FlagResult::Fail(range.error());
  auto [start, end] = *range;
  // Start 0 with end -1 is a length of 0. Returning here also keeps a negative count away from
  // ReadRange.
  if (end - start + 1 <= 0) {
    close(fd);
    return FlagResult::Ok("");
  }
  auto data = ReadRange(fd, start, end - start + 1, path);
  close(fd);
  if (!data) return FlagResult::Fail(data.error());
  if (options.Mode == "Text") return FlagResult::Ok(*data);
  if (options.Mode == "Binary") return FlagResult::Ok(Base64Encode(*data));
  return FlagResult::Fail("Unsupported IO mode: " + options.Mode);
}

// An existing file at the target is replaced. A rename across file systems fails, and that error
// is reported; no copy is tried instead.
FlagResult App::MoveFile(const std::string& source, const std::string& target) {
  std::string from = ResolvePath(source), to = ResolvePath(target);
  if (Error e = MakeDirAll(ParentOf(to), 0777)) return FlagResult::Fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    Error cause = ErrnoError(errno);
    return FlagResult::Fail("rename " + from + " " + to + ": " + cause.Text());
  }
  return FlagResult::Ok("Success");
}

// Uses lstat, so a symbolic link is removed itself and what it points to is left alone. A path
// that doesn't exist counts as success, also when it disappears midway.
Error RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Error() : PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
    return {};
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  // The names are collected and the folder closed before going deeper, so nesting doesn't pile up
  // open descriptors.
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  Error first;
  // One failure doesn't stop the rest from being removed; the first error is kept for the caller.
  for (const auto& n : names) {
    Error e = RemoveAll(path + "/" + n);
    if (e && !first) first = e;
  }
  // After a child has failed, rmdir fails as well because the folder isn't empty. The child's
  // error says more, so it is kept.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first)
    first = PathError("unlinkat", path, errno);
  return first;
}

FlagResult App::RemoveFile(const std::string& page_path) {
  if (Error e = RemoveAll(ResolvePath(page_path))) return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

Error CopyFileContent(const std::string& from, const std::string& to, unsigned mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", from, errno);
  if (Error e = MakeDirAll(ParentOf(to), 0777)) {
    close(in);
    return e;
  }
  // The target is emptied on opening, so a copy that fails later leaves it incomplete. The mode
  // applies only to a newly created file, less the umask.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error e = PathError("open", to, errno);
    close(in);
    return e;
  }
  // Copies through a buffer of 64 KiB, so memory use doesn't grow with the file.
  std::string buf(1 << 16, '\0');
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    // The assignment is intended: the loop ends when WriteAll returns an error.
    if ((err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to))) break;
  }
  close(in);
  if (close(out) != 0 && !err) err = PathError("close", to, errno);
  return err;
}

FlagResult App::CopyFile(const std::string& source, const std::string& target) {
  if (Error e = CopyFileContent(ResolvePath(source), ResolvePath(target), 0666))
    return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

FlagResult App::MakeDir(const std::string& page_path) {
  if (Error e = MakeDirAll(ResolvePath(page_path), 0777)) return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

// Returns one string with entries joined by a bar, each as name, size and whether it is a folder:
// a 5-byte a.txt and a folder b of size 4096 give "a.txt,5,false|b,4096,true".
FlagResult App::ReadDir(const std::string& page_path) {
  std::string path = ResolvePath(page_path);
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return FlagResult::Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    struct stat st;
    // An entry that vanished since the listing is skipped. A link is described itself, so a link
    // to a folder shows false.
    if (lstat((path + "/" + n).c_str(), &st) != 0) continue;
    if (!out.empty()) out += '|';
    out += n + "," + std::to_string(st.st_size) + "," + (S_ISDIR(st.st_mode) ? "true" : "false");
  }
  return FlagResult::Ok(out);
}

// The desktop's default handler for a path or URI, given as one argument to the opener
// (never through a shell). The opener is reaped by a task of its own.
Error OpenWithDesktop(const std::string& target) {
  // The nulls pad the rows and are left out of argv. For gio, the double dash ends the options, so
  // a target starting with a dash isn't read as one.
  const char* openers[][3] = {{"xdg-open", nullptr, nullptr}, {"gio", "open", "--"}};
  Error last;
  for (auto& opener : openers) {
    std::vector<char*> argv;
    for (const char* a : opener)
      if (a) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>(target.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The spawn call returns its error number directly, hence rc and not errno. Success means only
    // that the opener was started; its exit status isn't looked at.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      last = Error::New(std::string("exec: \"") + argv[0] + "\": " + ErrnoError(rc).Text());
      continue;
    }
    // Waiting for the child keeps it from remaining a zombie. The wait blocks, so it runs through
    // RunBlocking.
    StartTask("open-reaper", [pid] { runtime::RunBlocking([pid] { waitpid(pid, nullptr, 0); }); });
    return {};
  }
  return last;
}

FlagResult App::OpenDir(const std::string& page_path) {
  if (Error e = OpenWithDesktop(ResolvePath(page_path))) return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

// The URI is passed on as it is, without the path resolution OpenDir does.
FlagResult App::OpenURI(const std::string& uri) {
  if (Error e = OpenWithDesktop(uri)) return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

FlagResult App::AbsolutePath(const std::string& page_path) {
  return FlagResult::Ok(ResolvePath(page_path));
}

// Answers with the text "true" or "false". Links are followed, so one whose target is gone counts
// as missing. Other errors, such as a folder that may not be searched, are failures, because they
// don't show whether the file exists.
FlagResult App::FileExists(const std::string& page_path) {
  std::string path = ResolvePath(page_path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return FlagResult::Ok("true");
  if (errno == ENOENT) return FlagResult::Ok("false");
  return FlagResult::Fail(PathError("stat", path, errno));
}

}  // namespace torvane::app::bridge

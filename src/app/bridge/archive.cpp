/*
 * Unpacks ZIP and tar.gz archives into a folder and a single gzip file into one destination file,
 * through libarchive, and turns the outcome into the text the page receives. An extraction is one
 * pass over the entries: the name is reduced to a relative path, then the entry's type decides
 * whether it is skipped, made as a folder or written below one handle of the destination. All
 * entries draw on the same byte budget. A refused or failed entry is noted and the pass goes on,
 * while a spent budget or an unreadable archive ends it.
 */
#include "app/bridge/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/paths.h"
#include "core/common/encoding/format.h"

namespace torvane::app::bridge {

std::optional<std::string> ArchiveEntryPath(std::string_view name) {
  std::string n(name);
  // Separators are unified before any test, so that "..\x" is judged as "../x" and cannot slip
  // past the checks below as one odd file name.
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n.empty() || n[0] == '/') return std::nullopt;
  // Refuses "C:/x" as well as "c:x". The cast matters because std::isalpha is undefined for
  // negative char values, which non-ASCII names can hold.
  if (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0])))
    return std::nullopt;
  std::string clean = CleanPath(n);
  // On a cleaned path an escape can stand only at the front, so "a/../../b" shows up as "../b".
  // The slash in the prefix keeps a legal name such as "..a" accepted. "." is the destination
  // itself and gives no entry path; ExtractArchive handles that case for folders.
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0) return std::nullopt;
  return clean;
}

namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// The text belongs to the archive handle, so this must run before the handle is freed. The
// fallback covers a null or empty text.
Error ArchiveError(struct archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return Error::New(s && *s ? s : std::string(fallback));
}

// Opens (creating when missing) each folder of `rel` below the destination handle without
// following links; returns the handle of the last one or -1.
int OpenParents(int root, const std::string& rel, bool create_last_as_dir) {
  std::vector<std::string> parts;
  size_t i = 0;
  // "a/b/c.txt" gives "a", "b" and "c.txt". Because the bound is inclusive, even an empty path
  // yields one (empty) part, so parts.size() - 1 below cannot wrap.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  size_t folders = create_last_as_dir ? parts.size() : parts.size() - 1;
  // Works on a duplicate because the loop closes each handle after stepping past it; `root` stays
  // open for the next entry. With no folder to walk the duplicate itself is returned, so the
  // caller owns and closes the result in every case.
  int fd = dup(root);
  for (size_t k = 0; k < folders && fd >= 0; k++) {
    // The result is not looked at, since the folder often exists already. The openat below
    // decides: a link or a plain file under that name fails there, `fd` becomes -1 and the loop
    // ends.
    mkdirat(fd, parts[k].c_str(), 0777);
    int next = openat(fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

std::string LastElement(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Copies the current entry's data into fd; false once the archive's byte budget is spent.
Error CopyEntryData(struct archive* a, int fd, uint64_t& budget, bool& over) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes are negative and grow worse downwards: a warning still delivers a usable
    // block, anything below ARCHIVE_WARN does not.
    if (r < ARCHIVE_WARN) return ArchiveError(a, "archive read error");
    // Tested before writing, so no byte past the budget reaches the disk and the subtraction
    // cannot wrap. `over` tells the caller to stop the whole archive instead of skipping this one
    // entry.
    if (size > budget) {
      over = true;
      return Error::New("archive expands past the size limit");
    }
    budget -= size;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      // Blocks carry their own offset, so a sparse entry's gaps stay holes. After a short write of
      // 40000 out of 65536 bytes, the next round writes the remaining 25536 at offset + 40000.
      ssize_t n = pwrite(fd, p + done, size - done, offset + static_cast<la_int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError(errno);
      done += static_cast<size_t>(n);
    }
  }
}

}  // namespace

Error ExtractArchive(ArchiveKind kind, const std::string& archive, const std::string& destination,
                     const ExtractLimits& limits, std::vector<SkippedEntry>* skipped) {
  ArchivePtr a(archive_read_new());
  if (kind == ArchiveKind::kZip) {
    archive_read_support_format_zip(a.get());
  } else {
    // Only the formats of the requested kind are enabled, so another kind of archive is not
    // unpacked by accident.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    int err = archive_errno(a.get());
    // These errors concern the path and are reported with it; the rest get libarchive's own text.
    if (err == ENOENT || err == EACCES || err == EISDIR) return PathError("open", archive, err);
    return ArchiveError(a.get(), "cannot open archive");
  }
  if (Error e = MakeDirAll(destination, 0777)) return e;
  int root = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return PathError("open", destination, errno);
  uint64_t budget = limits.max_total_bytes;
  Error result;
  bool first = true;
  auto skip = [&](const char* raw, std::string reason) {
    if (skipped) skipped->push_back({raw ? raw : "", std::move(reason)});
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive also accepts an uncompressed tar here, so the filter in use must be compared. It
    // is checked once the first header has been read, and before `r`, so that a wrong file type is
    // named as such and not as a read error.
    if (first && kind == ArchiveKind::kTarGz &&
        archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      result = Error::New("gzip: invalid header");
      break;
    }
    first = false;
    if (r < ARCHIVE_WARN) {
      result = ArchiveError(a.get(), "archive read error");
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    auto rel = ArchiveEntryPath(raw ? raw : "");
    mode_t type = archive_entry_filetype(entry);
    // The archive's own top folder ("./") is the destination itself.
    if (!rel && type == AE_IFDIR && raw && CleanPath(raw) == ".") continue;
    if (!rel) {
      skip(raw, "outside the destination");
      continue;
    }
    if (type == AE_IFDIR) {
      int fd = OpenParents(root, *rel, true);
      if (fd >= 0) {
        close(fd);
      } else {
        skip(raw, "its folder cannot be made");
      }
      continue;
    }
    // Nothing but plain files lands: a link could lead a later entry out of the destination,
    // and a device or pipe has no content to give.
    if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
      skip(raw, "a link");
      continue;
    }
    // A ZIP entry made without a file mode has no type; it is a plain file.
    if (type != AE_IFREG && !(kind == ArchiveKind::kZip && type == 0)) {
      skip(raw, "a special file");
      continue;
    }
    // Parent folders are made on demand, since an archive may list "a/b.txt" without an entry for
    // "a".
    int parent = OpenParents(root, *rel, false);
    if (parent < 0) {
      skip(raw, "its folder cannot be made");
      continue;
    }
    const std::string name = LastElement(*rel);
    // The mode applies only to a file created here and is narrowed by the umask; an existing file
    // is truncated and keeps its own mode.
    mode_t mode = archive_entry_perm(entry) & 0777;
    int fd =
        openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // The text is built before close(parent), which could overwrite errno.
      skip(raw, PathError("open", *rel, errno).Text());
      close(parent);
      continue;
    }
    bool over = false;
    Error copied = CopyEntryData(a.get(), fd, budget, over);
    close(fd);
    if (copied) {
      // What was written of it is no file of the archive.
      unlinkat(parent, name.c_str(), 0);
      // With an errno the text names the path; read errors and a spent budget already have a text
      // of their own.
      const int err = ErrnoOf(copied);
      skip(raw, err ? PathError("write", *rel, err).Text() : copied.Text());
    }
    close(parent);
    if (over) {
      result = Error::New("archive expands past the size limit");
      break;
    }
  }
  close(root);
  return result;
}

Error GunzipFile(const std::string& archive, const std::string& destination,
                 const ExtractLimits& limits) {
  int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", archive, errno);
  AtomicFileWriter out;
  if (Error e = out.Open(destination, 0666)) {
    close(in);
    return e;
  }
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  Error result;
  struct archive_entry* entry = nullptr;
  // The order counts: the filter is known only after the header has been read. The raw format
  // takes any bytes as one entry, so the filter code is what proves the input to be gzip.
  if (archive_read_open_fd(a.get(), in, 1 << 16) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    result = Error::New("gzip: invalid header");
  } else {
    uint64_t budget = limits.max_total_bytes;
    std::vector<char> buf(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        result = ArchiveError(a.get(), "gzip: read error");
        break;
      }
      if (static_cast<uint64_t>(n) > budget) {
        result = Error::New("archive expands past the size limit");
        break;
      }
      budget -= static_cast<uint64_t>(n);
      if ((result = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
  }
  // The reader goes before the descriptor it reads from; archive_read_open_fd leaves closing `in`
  // to this function.
  a.reset();
  close(in);
  // A failure leaves nothing of its partial output (the writer's temporary file goes).
  if (!result) result = out.Commit();
  return result;
}

std::string ExtractionResult(const std::vector<SkippedEntry>& skipped) {
  if (skipped.empty()) return "Success";
  constexpr size_t kListed = 20;
  std::string out = Format("Success, %d entries skipped: ", skipped.size());
  // At most 20 entries are spelled out: 25 skipped ones give 20 names followed by ", and 5 more".
  for (size_t i = 0; i < skipped.size() && i < kListed; ++i) {
    if (i) out += ", ";
    out += Quote(skipped[i].name) + " (" + skipped[i].reason + ")";
  }
  if (skipped.size() > kListed) out += Format(", and %d more", skipped.size() - kListed);
  return out;
}

FlagResult App::UnzipZIPFile(const std::string& archive, const std::string& destination) {
  std::vector<SkippedEntry> skipped;
  // The empty braces select the default limits. When the extraction fails, only the error is
  // returned and the collected skips are dropped.
  if (Error e = ExtractArchive(ArchiveKind::kZip, ResolvePath(archive), ResolvePath(destination),
                               {}, &skipped))
    return FlagResult::Fail(e);
  return FlagResult::Ok(ExtractionResult(skipped));
}

FlagResult App::UnzipTarGZFile(const std::string& archive, const std::string& destination) {
  std::vector<SkippedEntry> skipped;
  if (Error e = ExtractArchive(ArchiveKind::kTarGz, ResolvePath(archive), ResolvePath(destination),
                               {}, &skipped))
    return FlagResult::Fail(e);
  return FlagResult::Ok(ExtractionResult(skipped));
}

FlagResult App::UnzipGZFile(const std::string& archive, const std::string& destination) {
  if (Error e = GunzipFile(ResolvePath(archive), ResolvePath(destination)))
    return FlagResult::Fail(e);
  return FlagResult::Ok("Success");
}

}  // namespace torvane::app::bridge

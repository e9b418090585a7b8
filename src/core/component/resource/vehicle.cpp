/*
 * Reads provider content from a local file or over HTTP and writes the local copy.
 * NewProviderVehicle picks the vehicle. An HTTP read takes the current requester, sends a GET and
 * passes a 2xx body through ReadBody, which charges its buffer to a process-wide byte budget
 * before growing it. The requester and the ETag switch live in the current Downloads slot, so
 * SetRequester has to run before an HTTP read can succeed. Local file work runs inside
 * runtime::RunBlocking.
 */
#include "core/component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/path.h"

namespace torvane::component::resource {

const Error ErrNoRequester = Error::Sentinel("no HTTP requester is installed");

namespace {

// Works from the deepest folder upwards: for a/b/c with nothing present it recurses to a/b, then
// to a, and creates them on the way back. The recursion ends at an existing folder, at a name
// without a slash, or just below the root.
Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: %s", dir, "not a directory");
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(dir.substr(0, slash))) return e;
  }
  // EEXIST counts as success because another writer may create the folder between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  return Error();
}

}  // namespace

struct Downloads {
  std::mutex mu;  // guards requester
  Requester requester;
  // Atomic, so reading or switching it does not need mu.
  std::atomic<bool> etag{false};
};

std::shared_ptr<Downloads> NewDownloads() { return std::make_shared<Downloads>(); }

utils::CurrentSlot<Downloads>& DownloadsSlot() {
  // Never destroyed: a download may still run while the process ends.
  static auto* slot = new utils::CurrentSlot<Downloads>(NewDownloads);
  return *slot;
}

void SetRequester(Requester requester) {
  const std::shared_ptr<Downloads> d = DownloadsSlot().Get();
  std::lock_guard lk(d->mu);
  d->requester = std::move(requester);
}

Requester CurrentRequester() {
  const std::shared_ptr<Downloads> d = DownloadsSlot().Get();
  std::lock_guard lk(d->mu);
  // Hands out a copy made under the lock, so the caller can run a long request without holding mu
  // while SetRequester replaces the stored one.
  return d->requester;
}

bool ETagSupport() { return DownloadsSlot().Get()->etag.load(); }
void SetETagSupport(bool on) { DownloadsSlot().Get()->etag.store(on); }

std::string Response::Get(std::string_view name) const {
  // A linear scan, since the map's own lookup is case-sensitive. Lengths are compared first
  // because a string_view need not end in NUL, which also keeps strncasecmp within both names. A
  // matching field without values is passed over.
  for (const auto& [k, values] : header)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0 &&
        !values.empty())
      return values.front();
  return "";
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p + 3));
    rest.remove_prefix(p + 3);
  }
  // The query goes first, so that a slash or '@' inside it cannot be mistaken for part of the
  // authority. For example, user:pw@host/list?k=a@b is cut to user:pw@host/list and ends as
  // host/list.
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  // User information ends at the last '@' of the authority.
  const size_t auth_end = rest.find('/');
  // Without a slash auth_end is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return scheme + std::string(authority) + std::string(path);
}

namespace {

std::atomic<int64_t> g_download_bytes{0};
std::atomic<int64_t> g_download_budget{kMaxDownloadBytesTogether};

// The share of the download budget one body holds: its buffer's capacity, given back whole when
// the read ends (the caller then owns the bytes).
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // Runs on each way out of ReadBody, errors included, so a failed download cannot keep its share.
  ~BodyShare() { g_download_bytes.fetch_sub(held_); }
  // Takes the share up to `bytes`; false (nothing taken) when the budget has no room.
  // The count never passes the budget, not even for a moment: a share is taken only where it
  // fits.
  bool GrowTo(int64_t bytes) {
    // Only the difference is charged: a body holding 256 KiB that asks for 512 KiB adds 256 KiB to
    // the count.
    const int64_t more = bytes - held_;
    int64_t now = g_download_bytes.load();
    do {
      // A failed exchange reloads now with the current count, so the room is checked again against
      // what other downloads took meanwhile.
      if (now + more > g_download_budget.load()) return false;
    } while (!g_download_bytes.compare_exchange_weak(now, now + more));
    held_ = bytes;
    return true;
  }

 private:
  int64_t held_ = 0;
};

}  // namespace

int64_t DownloadBytesHeld() { return g_download_bytes.load(); }

int64_t inject::SetDownloadBytesTogether(int64_t bytes) {
  return g_download_budget.exchange(bytes);
}

Result<std::vector<uint8_t>> ReadBody(Response& response, int64_t limit) {
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> out;
  BodyShare share;
  for (;;) {
    // Room for the next chunk, the buffer grown in steps that double (at most to the limit),
    // each step taken from the budget first.
    if (out.capacity() - out.size() < kChunk) {
      // With a large limit the buffer goes 256 KiB, 512 KiB, 1 MiB and so on. With a limit of 100
      // KiB the first step is already 164 KiB, limit plus one chunk. That cap is enough: at the
      // top of the loop a non-empty body is no longer than the limit, so a whole chunk still fits.
      const int64_t want =
          std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(out.capacity()) * 2, 4 * kChunk),
                            std::max<int64_t>(limit, 0) + static_cast<int64_t>(kChunk));
      if (!share.GrowTo(want))
        return Errorf("downloads in progress hold more than %d bytes together",
                      g_download_budget.load());
      out.reserve(static_cast<size_t>(want));
    }
    const size_t at = out.size();
    // Stays within the reserved capacity, so the vector does not reallocate behind the budget's
    // back. The size is cut back below to the bytes that really arrived.
    out.resize(at + kChunk);
    auto n = response.Read(std::span<uint8_t>(out.data() + at, kChunk));
    if (!n.ok()) return n.error();
    out.resize(at + *n);
    if (*n == 0) return out;
    // Checked after each chunk, so a body of exactly limit bytes passes and then ends on the zero
    // read, while one byte more fails here.
    if (static_cast<int64_t>(out.size()) > limit)
      return Errorf("content is larger than the size limit of %d bytes", limit);
  }
}

Error SafeWrite(const std::string& path, std::span<const uint8_t> data) {
  return runtime::RunBlocking([&]() -> Error {
    const size_t slash = path.find_last_of('/');
    // The folder part: "." for a bare name, "/" for a file directly under the root, otherwise all
    // before the last slash.
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (Error e = MakeDirs(dir)) return e;
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // replaces the six X's in place, so tmp afterwards holds the real name.
    std::string tmp =
        dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Errorf("open %s: %w", tmp, ErrnoError(errno));
    auto fail = [&](std::string_view op) {
      // The error is built before close and unlink, since either may overwrite errno.
      Error e = Errorf("%s %s: %w", op, path, ErrnoError(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    };
    size_t off = 0;
    // write may accept only part of the data, so the loop goes on from off. Empty data skips it
    // and yields an empty file.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      off += static_cast<size_t>(n);
    }
    // mkstemp creates the file as 0600, and fchmod is not subject to the umask.
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    // The bytes must reach the disk before the rename; otherwise a crash could leave path naming a
    // file whose content was never stored.
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
      // Does not go through fail, which would close the descriptor a second time.
      Error e = Errorf("close %s: %w", path, ErrnoError(errno));
      ::unlink(tmp.c_str());
      return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      Error e = Errorf("rename %s: %w", path, ErrnoError(errno));
      ::unlink(tmp.c_str());
      return e;
    }
    return Error();
  });
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  return runtime::RunBlocking([&]() -> Result<std::vector<uint8_t>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
    std::vector<uint8_t> out;
    uint8_t buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = Errorf("read %s: %w", path, ErrnoError(errno));
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      // Tested before the append, so out never grows past the limit; a file of exactly that size
      // is accepted.
      if (static_cast<int64_t>(out.size()) + n > kMaxContentBytes) {
        ::close(fd);
        return Errorf("read %s: file is larger than %d bytes", path, kMaxContentBytes);
      }
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  });
}

Result<constant::provider::VehicleContent> FileVehicle::Read(const ContextPtr&,
                                                             const utils::HashType&) {
  auto data = ReadFile(path_);
  if (!data.ok()) return data.error();
  constant::provider::VehicleContent c;
  // The hash has to be taken before the next line moves the bytes away.
  c.hash = utils::MakeHash(std::span<const uint8_t>(*data));
  c.data = std::move(*data);
  return c;
}

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, Header header,
                         Duration timeout, int64_t size_limit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      size_limit_(size_limit) {}

Result<constant::provider::VehicleContent> HTTPVehicle::Read(const ContextPtr& parent,
                                                             const utils::HashType& previous) {
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  // Cancels the context on every return. It is declared before the response and so destroyed after
  // it, which keeps the context live while the body is read.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // A copy, so that If-None-Match applies to this request alone and does not stay in header_.
  Header header = header_;
  bool conditional = false;
  if (ETagSupport() && previous.IsValid()) {
    auto record = cachefile::Cache().GetETagWithHash(url_);
    // The ETag is sent only if it was recorded for the very content the caller holds. Otherwise a
    // 304 would confirm bytes the caller does not have.
    if (record.Hash == previous && !record.ETag.empty()) {
      header["If-None-Match"] = {record.ETag};
      conditional = true;
    }
  }
  Requester requester = CurrentRequester();
  if (!requester) return ErrNoRequester;
  auto response = requester(ctx, url_, "GET", header, proxy_);
  if (!response.ok()) return response.error();
  Response& r = **response;
  if (in_read_) in_read_(r);

  if (r.status >= 200 && r.status <= 299) {
    // A configured limit can only lower the ceiling: 10 MiB stays 10 MiB, while 0 or 1 GiB gives
    // 256 MiB.
    const int64_t limit =
        size_limit_ > 0 ? std::min(size_limit_, kMaxContentBytes) : kMaxContentBytes;
    auto body = ReadBody(r, limit);
    if (!body.ok()) return body.error();
    constant::provider::VehicleContent c;
    c.hash = utils::MakeHash(std::span<const uint8_t>(*body));
    c.data = std::move(*body);
    // The hash is stored with the ETag for the comparison above. An answer without an ETag records
    // an empty one, which makes the next request unconditional.
    if (ETagSupport())
      cachefile::Cache().SetETagWithHash(
          url_, cachefile::EtagWithHash{c.hash, r.Get("ETag"), std::chrono::system_clock::now()});
    return c;
  }
  // A 304 that was not asked for falls through to the error below, as there is no confirmed
  // content to report.
  if (r.status == 304 && conditional) {
    constant::provider::VehicleContent c;
    c.hash = previous;
    c.not_modified = true;
    return c;
  }
  return Error::New(r.status_line.empty() ? Format("%d", r.status) : r.status_line);
}

Result<constant::provider::VehiclePtr> NewProviderVehicle(const ProviderSource& source,
                                                          std::string_view hash_prefix,
                                                          Duration timeout) {
  auto& paths = constant::Path();
  if (source.Type == "file") {
    const std::string path = paths.Resolve(source.Path);
    if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
    return constant::provider::VehiclePtr(std::make_shared<FileVehicle>(path));
  }
  if (source.Type == "http") {
    std::string path = paths.GetPathByHash(hash_prefix, source.URL);
    // A configured path replaces the one derived from the URL and must pass the safe path check.
    if (!source.Path.empty()) {
      path = paths.Resolve(source.Path);
      if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
    }
    return constant::provider::VehiclePtr(std::make_shared<HTTPVehicle>(
        source.URL, path, source.Proxy, source.Headers, timeout, source.SizeLimit));
  }
  return constant::provider::VehiclePtr();
}

}  // namespace torvane::component::resource

/*
 * Pulls the entry of one code out of a geo list file and decodes it into address ranges or domain
 * patterns. Wire reads the primitive values, Walk loops over a message's fields and hands them to
 * a callback, and FindListEntry, DecodeGeoIP and DecodeGeoSite are callbacks on top of it. A
 * loader resolves the path, finds the entry, then decodes it. One loader reads the whole file into
 * memory; the other seeks through it with ScanFile and turns to the whole-file route when the scan
 * fails. Entries are passed as views into the file's bytes, so those bytes must stay alive until
 * decoding has copied them.
 */
#include "core/rules/geodata/geolist.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::geodata {

// Shared by DecodeItems and FindListEntry for every broken message, so neither says which field
// failed.
const Error ErrInvalidGeodata = Error::Sentinel("invalid geodata file");

namespace {

// A cursor over one message.
struct Wire {
  // Each read moves p forward, and a failed read may leave it part way through a value, so a
  // message is given up at its first failure.
  const uint8_t* p;
  const uint8_t* end;
  explicit Wire(std::span<const uint8_t> b) : p(b.data()), end(b.data() + b.size()) {}
  bool Done() const { return p >= end; }
  // Seven bits per byte, lowest group first, with the high bit set on each byte but the last.
  // Bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300. The loop takes at most ten bytes (shifts 0 to 63); a
  // tenth byte that still has its high bit set fails.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) return false;
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  // A tag is the field number shifted left by three, with the wire type in the low three bits:
  // 0x0A is field 1, type 2. Field 0 and numbers above 2^29 - 1 are refused, so the casts below
  // lose nothing.
  bool Tag(uint32_t& field, uint32_t& type) {
    uint64_t t;
    if (!Varint(t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<uint32_t>(t >> 3);
    type = static_cast<uint32_t>(t & 7);
    return true;
  }
  bool Bytes(std::span<const uint8_t>& out) {
    uint64_t n;
    // The length is compared with the bytes left instead of being added to p first, because a huge
    // n would carry the pointer past the buffer.
    if (!Varint(n) || n > static_cast<uint64_t>(end - p)) return false;
    // A view into the message, not a copy.
    out = {p, static_cast<size_t>(n)};
    p += n;
    return true;
  }
  // Moves past a value of a field the caller does not use. Types other than 0, 1, 2 and 5 carry no
  // length known here, so they break the message.
  bool Skip(uint32_t type) {
    uint64_t v;
    std::span<const uint8_t> b;
    switch (type) {
      case 0: return Varint(v);
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 2: return Bytes(b);
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default: return false;
    }
  }
};

// What a field reader did with one field.
enum class Step {
  kRead,    // read it
  kSkip,    // not one it knows: skip it
  kBroken,  // could not read it: the message is invalid
  kStop,    // read it and found what it looked for: end the walk
};

// Walks the fields of one message, handing each to `read(wire, field, type)`; false when a tag
// or a field is broken.
template <class Read>
bool Walk(std::span<const uint8_t> message, Read read) {
  // An empty message has no fields and counts as valid.
  Wire w(message);
  while (!w.Done()) {
    uint32_t field, type;
    if (!w.Tag(field, type)) return false;
    switch (read(w, field, type)) {
      case Step::kRead: break;
      case Step::kSkip:
        // The callback must have consumed nothing when it answers kSkip, since the value is
        // skipped from where the tag ended.
        if (!w.Skip(type)) return false;
        break;
      case Step::kBroken: return false;
      // Success without looking at the rest, so bytes after the stopping point are not validated.
      case Step::kStop: return true;
    }
  }
  return true;
}

// An embedded message, walked with `read`.
template <class Read>
Step ReadMessage(Wire& w, Read read) {
  std::span<const uint8_t> m;
  if (!w.Bytes(m)) return Step::kBroken;
  // A kStop inside the embedded message ends only that inner walk; the outer one sees kRead and
  // goes on.
  return Walk(m, read) ? Step::kRead : Step::kBroken;
}

// The items of a list message (its field 2, each an embedded message), each read into a new T
// by `read_item(wire, field, type, item)`.
template <class T, class ReadItem>
Result<std::vector<T>> DecodeItems(std::span<const uint8_t> message, ReadItem read_item) {
  std::vector<T> out;
  const bool ok = Walk(message, [&](Wire& w, uint32_t field, uint32_t type) {
    // Other fields of the entry, its code in field 1 among them, are passed over.
    if (field != 2 || type != 2) return Step::kSkip;
    // Added before its fields are read, so an empty item message still yields a T with its
    // defaults. The reference stays valid because nothing is appended to out until this item is
    // finished.
    T& item = out.emplace_back();
    return ReadMessage(w,
                       [&](Wire& iw, uint32_t f, uint32_t t) { return read_item(iw, f, t, item); });
  });
  // One broken item discards the items read before it as well.
  if (!ok) return ErrInvalidGeodata;
  return out;
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Ignores letter case, so "CN" equals "cn". The sizes are compared first, which keeps the
// comparison within both buffers and stops a prefix from matching.
bool SameCode(std::span<const uint8_t> a, std::string_view b) {
  return a.size() == b.size() &&
         ::strncasecmp(reinterpret_cast<const char*>(a.data()), b.data(), b.size()) == 0;
}

Result<std::vector<uint8_t>> ReadWhole(const std::string& path) {
  auto data = component::resource::ReadFile(path);
  if (!data.ok()) return Errorf("failed to open file: %s, base error: %w", path, data.error());
  return data;
}

std::string InHome(const std::string& file) { return constant::Path().Resolve(file); }

// The entry of code in the list file at path, reading only what the walk needs.
enum class ScanError { None, NotFound, Invalid };
// entry is filled only when err is None, and text only when it is not.
struct Scan {
  ScanError err = ScanError::None;
  std::string text;
  std::vector<uint8_t> entry;
};

// Hops from entry to entry, reading just each entry's length and code. It expects a stricter
// layout than FindListEntry does: nothing but field 1 at the top level and the code as the first
// field of each entry. Any other layout gives Invalid, which sends MemConservativeLoader to the
// whole file.
Scan ScanFile(const std::string& path, std::string_view code) {
  return runtime::RunBlocking([&]() -> Scan {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return {ScanError::Invalid,
              Format("failed to open file: %s, base error: %s", path, ErrnoError(errno))};
    struct Closer {
      int fd;
      // Closes the descriptor on each of the many returns below.
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Only the size is wanted; pread takes its own offset, so the moved file position does not
    // matter.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return {ScanError::Invalid, "failed to read bytes"};
    off_t pos = 0;
    auto read_at = [&](void* buf, size_t n) -> bool {
      ssize_t got = ::pread(fd, buf, n, pos);
      // A short read counts as a failure and leaves pos where it was.
      if (got != static_cast<ssize_t>(n)) return false;
      pos += static_cast<off_t>(n);
      return true;
    };
    // Same encoding as Wire::Varint, read from the file byte by byte. len reports how many bytes
    // the varint took, which the code length check below needs.
    auto varint = [&](uint64_t& v, int& len) -> bool {
      v = 0;
      len = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        uint8_t b;
        if (!read_at(&b, 1)) return false;
        ++len;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return true;
      }
      return false;
    };
    std::string code_buf;
    while (pos < size) {
      uint8_t tag;
      if (!read_at(&tag, 1)) return {ScanError::Invalid, "failed to read bytes"};
      // 0x0A is the tag of field 1 with a length, here a list entry and below the code within it.
      if (tag != 0x0A) return {ScanError::Invalid, "invalid geodata file"};
      uint64_t entry_len;
      int n1;
      // pos already stands after the varint, so size - pos is exactly what the entry can occupy.
      if (!varint(entry_len, n1) || entry_len > static_cast<uint64_t>(size - pos))
        return {ScanError::Invalid, "invalid geodata varint length"};
      // Kept because both the full read of a match and the jump to the next entry count from here.
      const off_t entry_start = pos;
      if (!read_at(&tag, 1) || tag != 0x0A) return {ScanError::Invalid, "invalid geodata file"};
      uint64_t code_len;
      int n2;
      if (!varint(code_len, n2)) return {ScanError::Invalid, "invalid geodata varint length"};
      // Compared one part at a time: a length near 2^64 would wrap the sum below entry_len.
      if (code_len > entry_len || code_len + 1 + static_cast<uint64_t>(n2) > entry_len)
        return {ScanError::Invalid, "invalid geodata file"};
      // code_len is within entry_len by now, and that is within the file, so the buffer cannot
      // outgrow the file.
      code_buf.resize(code_len);
      if (!read_at(code_buf.data(), code_len))
        return {ScanError::Invalid, "failed to read expected length of bytes"};
      if (code_buf.size() == code.size() &&
          ::strncasecmp(code_buf.data(), code.data(), code.size()) == 0) {
        // Checked before the allocation, so an entry over the resource size limit is never loaded.
        if (entry_len > static_cast<uint64_t>(component::resource::kMaxContentBytes))
          return {ScanError::Invalid, "invalid geodata varint length"};
        Scan s;
        s.entry.resize(entry_len);
        // Back to the entry's first byte: the decoders expect the whole message, code field
        // included.
        pos = entry_start;
        if (!read_at(s.entry.data(), entry_len))
          return {ScanError::Invalid, "failed to read expected length of bytes"};
        return s;
      }
      // Skips whatever is left of the entry unread. With entry_start 100 and entry_len 50 the next
      // tag is at 150; the check on entry_len keeps this at or below size.
      pos = entry_start + static_cast<off_t>(entry_len);
    }
    // An empty file also ends here, as it has no entry to reject.
    return {ScanError::NotFound, "code not found"};
  });
}

// The loaders read the home's list files by default.
class HomeLoader : public Loader {
 public:
  // Supplies only the default path; the ByPath call is virtual, so the derived loader decides how
  // the file is read.
  Result<std::vector<SiteDomain>> LoadGeoSite(std::string_view list) override {
    return LoadSiteByPath(constant::Path().GeoSite(), list);
  }
  Result<std::vector<Cidr>> LoadGeoIP(std::string_view code) override {
    return LoadIPByPath(constant::Path().GeoIP(), code);
  }
};

// The ByPath methods read the file and pass it to the ByBytes ones, so both routes share the same
// search and the same errors.
class StandardLoader final : public HomeLoader {
 public:
  Result<std::vector<SiteDomain>> LoadSiteByPath(const std::string& file,
                                                 std::string_view list) override {
    auto data = ReadWhole(InHome(file));
    if (!data.ok()) return data.error();
    // The entry found in there is a view into data, which lives until this call has returned its
    // own copies.
    return LoadSiteByBytes(*data, list);
  }
  Result<std::vector<Cidr>> LoadIPByPath(const std::string& file, std::string_view code) override {
    auto data = ReadWhole(InHome(file));
    if (!data.ok()) return data.error();
    return LoadIPByBytes(*data, code);
  }
  Result<std::vector<SiteDomain>> LoadSiteByBytes(std::span<const uint8_t> data,
                                                  std::string_view list) override {
    auto entry = FindListEntry(data, list);
    if (!entry.ok()) return entry.error();
    // Two levels: entry.ok() tells whether the list could be read, *entry whether it holds the
    // code.
    if (!*entry) return Errorf("list %s not found", list);
    return DecodeGeoSite(**entry);
  }
  Result<std::vector<Cidr>> LoadIPByBytes(std::span<const uint8_t> data,
                                          std::string_view code) override {
    auto entry = FindListEntry(data, code);
    if (!entry.ok()) return entry.error();
    if (!*entry) return Errorf("country %s not found", code);
    return DecodeGeoIP(**entry);
  }
};

// Holds one entry in memory instead of the file, as long as ScanFile can follow the layout. It
// needs a file to seek in, so the ByBytes methods only return errors.
class MemConservativeLoader final : public HomeLoader {
 public:
  Result<std::vector<SiteDomain>> LoadSiteByPath(const std::string& file,
                                                 std::string_view list) override {
    // The three placeholders take the code, the words " not found in " and the file, as in "list
    // cn not found in GeoSite.dat".
    auto entry = Entry(file, list, "geosite", "list %s%s%s");
    if (!entry.ok()) return entry.error();
    auto out = DecodeGeoSite(*entry);
    if (!out.ok())
      return Errorf("failed to decode geodata file: %s, base error: %s", file, out.error());
    return out;
  }
  Result<std::vector<Cidr>> LoadIPByPath(const std::string& file, std::string_view code) override {
    auto entry = Entry(file, code, "geoip", "country code %s%s%s");
    if (!entry.ok()) return entry.error();
    auto out = DecodeGeoIP(*entry);
    if (!out.ok())
      return Errorf("failed to decode geodata file: %s, base error: %s", file, out.error());
    return out;
  }
  Result<std::vector<SiteDomain>> LoadSiteByBytes(std::span<const uint8_t>,
                                                  std::string_view) override {
    return Error::New("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<Cidr>> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override {
    return Error::New("memConservative do not support LoadIPByBytes");
  }

 private:
  // Returns the raw message of one entry. Error texts use the file name as given, while reading
  // uses the resolved path.
  Result<std::vector<uint8_t>> Entry(const std::string& file, std::string_view code,
                                     std::string_view kind, std::string_view not_found) {
    const std::string path = InHome(file);
    Scan s = ScanFile(path, code);
    auto wrap = [&](const std::string& text) {
      return Errorf("failed to decode geodata file: %s, base error: %s", file, text);
    };
    // The move avoids copying the entry, which a plain return of a member would do.
    if (s.err == ScanError::None) return std::move(s.entry);
    // The scan understood the whole file here, so the answer is final and the file is not read
    // again.
    if (s.err == ScanError::NotFound) return wrap(Format(not_found, code, " not found in ", file));
    // Every other scan failure arrives here, including a file that could not be opened; ReadWhole
    // then makes its own attempt and reports its own error.
    log::Warnln("failed to decode %s file: %s%s", kind, file,
                ", fallback to the original ReadFile method");
    auto data = ReadWhole(path);
    if (!data.ok())
      return Errorf("failed to decode geodata file: %s, base error: %w", file, data.error());
    auto entry = FindListEntry(*data, code);
    if (!entry.ok()) return wrap(entry.error().Text());
    if (!*entry) return wrap(Format(not_found, code, " not found in ", file));
    // Copied because the view points into data, which is freed on return.
    return std::vector<uint8_t>((*entry)->begin(), (*entry)->end());
  }
};

}  // namespace

// The result points into list, so the caller must keep those bytes alive while using it.
Result<std::optional<std::span<const uint8_t>>> FindListEntry(std::span<const uint8_t> list,
                                                              std::string_view code) {
  std::optional<std::span<const uint8_t>> found;
  const bool ok = Walk(list, [&](Wire& w, uint32_t field, uint32_t type) {
    if (field != 1 || type != 2) return Step::kSkip;
    std::span<const uint8_t> entry;
    if (!w.Bytes(entry)) return Step::kBroken;
    // The entry's code may sit anywhere in it.
    const bool entry_ok = Walk(entry, [&](Wire& e, uint32_t f, uint32_t t) {
      if (f != 1 || t != 2) return Step::kSkip;
      std::span<const uint8_t> c;
      if (!e.Bytes(c)) return Step::kBroken;
      // A different code does not end the entry's walk: should the code field be repeated, a later
      // one can still match.
      if (!SameCode(c, code)) return Step::kRead;
      found = entry;
      return Step::kStop;
    });
    // A broken entry ahead of the wanted one fails the whole search. Entries behind the match are
    // not looked at.
    if (!entry_ok) return Step::kBroken;
    return found ? Step::kStop : Step::kRead;
  });
  if (!ok) return ErrInvalidGeodata;
  return found;
}

Result<std::vector<Cidr>> DecodeGeoIP(std::span<const uint8_t> message) {
  return DecodeItems<Cidr>(message, [](Wire& w, uint32_t f, uint32_t t, Cidr& c) {
    std::span<const uint8_t> ip;
    uint64_t v;
    if (f == 1 && t == 2) {
      if (!w.Bytes(ip)) return Step::kBroken;
      // assign replaces the old content, so the last address wins when the field is repeated. Its
      // length is left for NewGeoIPMatcher to check.
      c.ip.assign(ip.begin(), ip.end());
      return Step::kRead;
    }
    if (f == 2 && t == 0) {
      if (!w.Varint(v)) return Step::kBroken;
      // Clamped, because a plain cast would turn 2^32 + 24 into a believable /24. The clamped
      // 4294967295 is above 128, so NewGeoIPMatcher refuses it.
      c.prefix = static_cast<uint32_t>(std::min<uint64_t>(v, 0xffffffff));
      return Step::kRead;
    }
    return Step::kSkip;
  });
}

Result<std::vector<SiteDomain>> DecodeGeoSite(std::span<const uint8_t> message) {
  return DecodeItems<SiteDomain>(message, [](Wire& w, uint32_t f, uint32_t t, SiteDomain& d) {
    std::span<const uint8_t> b;
    uint64_t v;
    if (f == 1 && t == 0) {
      if (!w.Varint(v)) return Step::kBroken;
      // Values above 3 become -1, which NewSuccinctMatcherGroup reports as unsupported. A missing
      // field leaves the default, Plain.
      d.type = v > 3 ? -1 : static_cast<int>(v);
      return Step::kRead;
    }
    if (f == 2 && t == 2) {
      if (!w.Bytes(b)) return Step::kBroken;
      d.value = Text(b);
      return Step::kRead;
    }
    if (f != 3 || t != 2) return Step::kSkip;
    // An attribute: its key (the last one when repeated; empty without one).
    std::string& key = d.attributes.emplace_back();
    // Runs to its end before returning, so the captured key and b are still valid throughout.
    return ReadMessage(w, [&](Wire& aw, uint32_t af, uint32_t at) {
      if (af != 1 || at != 2) return Step::kSkip;
      if (!aw.Bytes(b)) return Step::kBroken;
      key = Text(b);
      return Step::kRead;
    });
  });
}

// Names are compared exactly, letter case included, and each call makes a new loader.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  if (name == "standard") return std::unique_ptr<Loader>(std::make_unique<StandardLoader>());
  if (name == "memconservative" || name == "memc")
    return std::unique_ptr<Loader>(std::make_unique<MemConservativeLoader>());
  return Errorf("unable to locate GeoData loader %s", name);
}

}  // namespace torvane::geodata

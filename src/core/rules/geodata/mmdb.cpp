/*
 * Opens MaxMind databases, checks their structure before use, and answers country code and network
 * number lookups from them. Reader::Open maps the file and runs TreeCheck over it, so a Reader
 * exists only for a database that passed. The lookups then read records through the library and
 * choose the field by the database's type string. Two process-wide instances, one per kind of
 * database, open their reader on first use, retry after failures at a limited rate, and drop it on
 * reload. Their state is guarded by a mutex that is not held during the open.
 */
#include "core/rules/geodata/mmdb.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::geodata::mmdb {

struct Reader::Impl {
  MMDB_s db{};
  // Set only after MMDB_open succeeded, so that a failed open is not followed by a close.
  bool open = false;
  ~Impl() {
    if (open) MMDB_close(&db);
  }
};

// Defined after Impl so that destroying impl_ sees the complete type.
Reader::~Reader() = default;

namespace {

// The search tree and the data section of an open database, read without trusting them.
class TreeCheck {
 public:
  explicit TreeCheck(const MMDB_s& db) : db_(db) {}

  // The order matters: Record reads file_content without bounds, so the record size and the tree's
  // extent must be settled before any node is read.
  Error Run() {
    const uint32_t nodes = db_.metadata.node_count;
    const uint16_t bits = db_.metadata.record_size;
    if (bits != 24 && bits != 28 && bits != 32)
      return Fail(Format("unsupported record size %d", bits));
    // A node is two records, so it takes bits / 4 bytes: 6, 7 or 8 for 24, 28 or 32 bits. The
    // product is 64 bits wide and cannot overflow.
    const uint64_t tree_bytes = uint64_t{nodes} * (bits / 4);
    // The sign is tested first because a negative size would turn into a huge one in the cast.
    if (db_.file_size < 0 || tree_bytes + kSeparator > static_cast<uint64_t>(db_.file_size))
      return Fail("larger than the file");
    // The tree is followed by 16 zero bytes, then by the data.
    for (size_t i = 0; i < kSeparator; ++i)
      if (db_.file_content[tree_bytes + i] != 0) return Fail("data section separator damaged");
    const uint64_t data_size = DataSize();
    if (data_size == 0) return Fail("no data section");
    std::vector<uint32_t> pointed;
    for (uint32_t n = 0; n < nodes; ++n) {
      for (int side = 0; side < 2; ++side) {
        const uint64_t r = Record(n, side);
        if (r <= nodes) continue;  // a node, or nothing
        // Data offsets start after the node count plus the separator. With 1000 nodes, 1000 means
        // no data, 1001 to 1015 are invalid and 1016 is offset 0.
        if (r < uint64_t{nodes} + kSeparator || r - nodes - kSeparator >= data_size)
          return Fail(Format("node %d points outside the data section", n));
        pointed.push_back(static_cast<uint32_t>(r - nodes - kSeparator));
      }
    }
    if (Error e = Walk()) return e;
    // Many nodes may share one record. CheckData goes through the offsets once, in step with the
    // data, so they must be ascending and distinct.
    std::sort(pointed.begin(), pointed.end());
    pointed.erase(std::unique(pointed.begin(), pointed.end()), pointed.end());
    return CheckData(pointed);
  }

 private:
  static constexpr size_t kSeparator = 16;
  // "\xAB\xCD\xEFMaxMind.com", which the library counts into its data section.
  static constexpr size_t kMetadataMarker = 14;

  // The data records' bytes: up to the metadata's marker.
  uint64_t DataSize() const {
    uint64_t size = db_.data_section_size;
    if (db_.metadata_section > db_.data_section) {
      const auto before = static_cast<uint64_t>(db_.metadata_section - db_.data_section);
      // The marker sits right before the metadata: with 1014 bytes between the two sections, 1000
      // are data.
      if (before >= kMetadataMarker) size = std::min(size, before - kMetadataMarker);
    }
    return size;
  }
  // Nesting of maps and arrays a record may have (the library's own limit is deeper still).
  static constexpr int kMaxDepth = 256;

  Error Fail(std::string_view why) const { return Errorf("invalid search tree: %s", why); }

  // Reads one side of a node, big-endian. The node must be below node_count and the tree already
  // checked against the file size.
  uint64_t Record(uint32_t node, int side) const {
    const uint8_t* p = db_.file_content + uint64_t{node} * (db_.metadata.record_size / 4);
    switch (db_.metadata.record_size) {
      case 24: p += side * 3; return uint64_t{p[0]} << 16 | uint64_t{p[1]} << 8 | p[2];
      // The fourth byte is shared: its high half tops the left record, its low half the right one.
      // For bytes 01 02 03 AB the left record is 0x0A010203, and the right one begins with 0x0B.
      case 28:
        if (side == 0)
          return uint64_t{p[3] & 0xF0u} << 20 | uint64_t{p[0]} << 16 | uint64_t{p[1]} << 8 | p[2];
        return uint64_t{p[3] & 0x0Fu} << 24 | uint64_t{p[4]} << 16 | uint64_t{p[5]} << 8 | p[6];
      // Can only be 32 bits, as Run has refused the other sizes.
      default:
        p += side * 4;
        return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    }
  }

  // Every path from the root ends within the address's bits, and no node is its own ancestor
  // (a zeroed tree points every node back at the root).
  Error Walk() const {
    const uint32_t nodes = db_.metadata.node_count;
    // One tree level consumes one address bit.
    const size_t max_depth = db_.metadata.ip_version == 4 ? 32 : 128;
    // Without nodes there is no root, and state[0] would be out of range.
    if (nodes == 0) return {};
    // Not visited, on the path being walked, or finished with both sides. Meeting a node that is
    // on the path means a loop.
    enum : uint8_t { kNew, kOnPath, kDone };
    std::vector<uint8_t> state(nodes, kNew);
    struct Frame {
      uint32_t node;
      int side;
    };
    // A depth-first walk with its own stack instead of recursion.
    std::vector<Frame> path{{0, 0}};
    state[0] = kOnPath;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.side == 2) {
        state[f.node] = kDone;
        path.pop_back();
        continue;
      }
      // The side is advanced before descending, so when the child is popped this frame carries on
      // with its other side, and at 2 it is finished.
      const uint64_t r = Record(f.node, f.side++);
      if (r >= nodes) continue;
      const auto child = static_cast<uint32_t>(r);
      if (state[child] == kOnPath)
        return Fail(Format("node %d leads back to node %d", f.node, child));
      // Shared subtrees are walked once, so each node is pushed at most once and the work stays
      // proportional to the node count.
      if (state[child] == kDone) continue;
      // The path's size is the number of bits used once this record is followed. With 32 nodes on
      // an IPv4 path, a further node would need a 33rd bit.
      if (path.size() >= max_depth) return Fail("deeper than the address");
      state[child] = kOnPath;
      // May reallocate the stack, so f must not be used after this.
      path.push_back({child, 0});
    }
    return {};
  }

  // Walks the data section record by record: each must decode within the section, and every
  // record the tree points at must be the start of one.
  Error CheckData(const std::vector<uint32_t>& pointed) const {
    const uint64_t size = DataSize();
    uint64_t at = 0;
    size_t next = 0;  // the first pointed offset not yet seen
    while (at < size) {
      // If records start at 0 and 12, a pointed offset of 5 is still waiting when at reaches 12,
      // so it lies inside the first record.
      if (next < pointed.size() && pointed[next] < at)
        return Fail(Format("a record points into the middle of data at %d", pointed[next]));
      if (next < pointed.size() && pointed[next] == at) ++next;
      auto end = Skip(at, 0);
      if (!end) return Fail(Format("data damaged at %d", at));
      at = *end;
    }
    // Run keeps the offsets below the data size, so what is left here falls inside the last
    // record: with that record at 90 to 100, an offset of 95 is caught only now.
    if (next < pointed.size()) return Fail("a record points past the data");
    return {};
  }

  // The offset after the data field at `at`; none when it does not decode inside the section.
  std::optional<uint64_t> Skip(uint64_t at, int depth) const {
    const uint64_t size = DataSize();
    const uint8_t* d = db_.data_section;
    // The depth limit bounds the recursion, so deeply nested data cannot exhaust the stack.
    if (depth > kMaxDepth || at >= size) return std::nullopt;
    const uint8_t ctrl = d[at++];
    // The control byte holds the type in its top three bits and the size in the lower five.
    unsigned type = ctrl >> 5;
    if (type == 1) {  // a pointer: 1 to 4 more bytes; its target is a record of its own
      // For 0x28 the type is 1 and the two size bits are 01, so two bytes follow. The target is
      // not followed, which means pointers cannot make this function loop.
      const uint64_t len = ((ctrl >> 3) & 3u) + 1;
      if (at + len > size) return std::nullopt;
      return at + len;
    }
    if (type == 0) {
      if (at >= size) return std::nullopt;
      // Type 0 says that the real type is 7 plus the next byte: 0x02 0x04 is type 11, an array, of
      // two items.
      type = 7u + d[at++];
      if (type < 8 || type > 15) return std::nullopt;
    }
    uint64_t n = ctrl & 0x1Fu;
    // Sizes 29, 30 and 31 announce one, two or three more bytes, added to a base where the shorter
    // form ends. Size 30 followed by 0x01 0x00 gives 285 + 256 = 541.
    if (n >= 29) {
      const unsigned extra = n - 28;
      if (at + extra > size) return std::nullopt;
      uint64_t v = 0;
      for (unsigned i = 0; i < extra; ++i) v = v << 8 | d[at + i];
      at += extra;
      n = (n == 29 ? 29 : n == 30 ? 285 : 65821) + v;
    }
    if (type == 7 || type == 11) {  // map (key and value per entry), array
      // The count may be far larger than the data, but each item takes at least one byte, so the
      // loop fails at the section's end at the latest.
      const uint64_t items = type == 7 ? n * 2 : n;
      for (uint64_t i = 0; i < items; ++i) {
        auto next = Skip(at, depth + 1);
        if (!next) return std::nullopt;
        at = *next;
      }
      return at;
    }
    // A boolean keeps its value in the size bits and has no bytes after it.
    if (type == 14) return n <= 1 ? std::optional<uint64_t>(at) : std::nullopt;  // boolean
    // The most bytes of each scalar type (a double and a float have exactly so many); 0 for the
    // types that have no place in data (containers, end markers).
    constexpr uint64_t kAny = ~uint64_t{0};
    static constexpr uint64_t kMost[16] = {0, 0, kAny, 8, kAny, 2, 4, 0, 4, 8, 16, 0, 0, 0, 0, 4};
    // Integers may be stored shorter than their type, down to no bytes at all, so only the upper
    // limit applies to them.
    if (kMost[type] == 0 || n > kMost[type]) return std::nullopt;
    if ((type == 3 || type == 15) && n != kMost[type]) return std::nullopt;
    // n is at most 65821 + 2^24 - 1 here, so the sum cannot wrap.
    if (at + n > size) return std::nullopt;
    return at + n;
  }

  // Borrowed, so the database must stay open while the check runs.
  const MMDB_s& db_;
};

}  // namespace

Error VerifyTree(const MMDB_s& db) { return TreeCheck(db).Run(); }

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int open_errno = 0;
  int status = runtime::RunBlocking([&] {
    int st = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
    open_errno = errno;  // of this thread: the blocking pool's
    return st;
  });
  if (status != MMDB_SUCCESS) {
    // For these two statuses the system's own error says more than the library's text.
    if (status == MMDB_IO_ERROR || status == MMDB_FILE_OPEN_ERROR)
      return Errorf("open %s: %w", path, ErrnoError(open_errno));
    return Errorf("open %s: %s", path, MMDB_strerror(status));
  }
  // Set before the check below, so that a database failing it is closed when impl goes away.
  impl->open = true;
  if (Error e = runtime::RunBlocking([&] { return VerifyTree(impl->db); }))
    return Errorf("open %s: %s", path, e);
  std::shared_ptr<Reader> r(new Reader());
  // The type may be null, and a std::string must not be built from a null pointer. It is copied
  // while impl still owns the database, before the move.
  r->type_ = impl->db.metadata.database_type ? impl->db.metadata.database_type : "";
  r->impl_ = std::move(impl);
  return ReaderPtr(r);
}

// Chooses how LookupCode reads a record. The comparison is exact, and any unknown type is treated
// as the standard layout.
Kind Reader::CountryKind() const {
  if (type_ == "Selvane-geoip0") return Kind::Selvane;
  if (type_ == "text-geoip") return Kind::Text;
  return Kind::Standard;
}

namespace {

// True only when out holds an entry with data. An invalid address, a library error and an address
// the database does not cover all look the same to the caller.
bool Lookup(MMDB_s* db, const net::IP& ip, MMDB_lookup_result_s& out) {
  sockaddr_storage ss{};
  if (!ip.IsValid()) return false;
  if (ip.Is4() || ip.Is4In6()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = ip.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
  }
  int err = 0;
  out = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &err);
  return err == MMDB_SUCCESS && out.found_entry;
}

// Follows path, a null-terminated list of keys, and gives none when the value is absent or not
// text.
std::optional<std::string> TextAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The text lies in the mapped file without a terminating zero, so it is copied by its length.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

// Gives no codes when the address is not found, one for the first two layouts, and possibly
// several for the third.
std::vector<std::string> Reader::LookupCode(const net::IP& ip) const {
  MMDB_lookup_result_s res{};
  if (!Lookup(&impl_->db, ip, res)) return {};
  std::vector<std::string> out;
  switch (CountryKind()) {
    case Kind::Standard: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      auto code = TextAt(&res.entry, path);
      if (code && !code->empty()) {
        // Only this layout is lowercased, "US" becoming "us"; the others return their text as
        // stored.
        for (auto& c : *code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(*code));
      }
      break;
    }
    case Kind::Text: {
      // An empty path selects the record itself, which is a bare string in this layout.
      static const char* const path[] = {nullptr};
      auto code = TextAt(&res.entry, path);
      if (code && !code->empty()) out.push_back(std::move(*code));
      break;
    }
    case Kind::Selvane: {
      MMDB_entry_data_s data{};
      static const char* const path[] = {nullptr};
      if (MMDB_aget_value(&res.entry, &data, path) != MMDB_SUCCESS || !data.has_data) break;
      // A record may be a single text instead of an array of them.
      if (data.type == MMDB_DATA_TYPE_UTF8_STRING) {
        if (data.data_size > 0) out.emplace_back(data.utf8_string, data.data_size);
        break;
      }
      if (data.type != MMDB_DATA_TYPE_ARRAY) break;
      MMDB_entry_data_list_s* list = nullptr;
      if (MMDB_get_entry_data_list(&res.entry, &list) != MMDB_SUCCESS) {
        MMDB_free_entry_data_list(list);  // the library hands back what it decoded so far
        break;
      }
      // The first element is the array itself; its items follow (texts only: nested values
      // other than texts are skipped).
      const uint32_t n = list ? list->entry_data.data_size : 0;
      uint32_t seen = 0;
      for (MMDB_entry_data_list_s* it = list ? list->next : nullptr; it && seen < n;
           it = it->next, ++seen) {
        if (it->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING)
          out.emplace_back(it->entry_data.utf8_string, it->entry_data.data_size);
        else if (it->entry_data.type == MMDB_DATA_TYPE_MAP ||
                 it->entry_data.type == MMDB_DATA_TYPE_ARRAY)
          break;  // a nested container: the rest is not a flat list of texts
      }
      // Freed only after the loop, since out holds copies and no longer needs the list.
      MMDB_free_entry_data_list(list);
      break;
    }
  }
  return out;
}

std::pair<std::string, std::string> Reader::LookupASN(const net::IP& ip) const {
  const bool geolite = type_ == "GeoLite2-ASN" || type_ == "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
  const bool ipinfo = type_ == "ipinfo generic_asn_free.mmdb";
  // Decided before the lookup, as the field names depend on the type.
  if (!geolite && !ipinfo) {
    log::Warnln("Unsupported ASN type: %s", type_);
    return {};
  }
  MMDB_lookup_result_s res{};
  const bool found = Lookup(&impl_->db, ip, res);
  if (geolite) {
    // Without an entry this layout answers "0" and an empty name, whereas the other one answers
    // two empty strings.
    std::string number = "0", org;
    if (found) {
      MMDB_entry_data_s data{};
      static const char* const num_path[] = {"autonomous_system_number", nullptr};
      if (MMDB_aget_value(&res.entry, &data, num_path) == MMDB_SUCCESS && data.has_data &&
          data.type == MMDB_DATA_TYPE_UINT32)
        number = std::to_string(data.uint32);
      static const char* const org_path[] = {"autonomous_system_organization", nullptr};
      if (auto o = TextAt(&res.entry, org_path)) org = *o;
    }
    return {number, org};
  }
  if (!found) return {};
  static const char* const asn_path[] = {"asn", nullptr};
  static const char* const name_path[] = {"name", nullptr};
  std::string asn = TextAt(&res.entry, asn_path).value_or("");
  std::string name = TextAt(&res.entry, name_path).value_or("");
  // Drops the two-character prefix: "AS64500" becomes "64500". The size test is needed because
  // substr(2) throws on a shorter text.
  return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
}

// Runs the same open and tree check as normal use, then lets go of the reader on return.
Error Verify(const std::string& path) {
  auto r = Reader::Open(path);
  return r.ok() ? Error() : r.error();
}

namespace {

// One process-wide reader with its retry state.
struct Instance {
  const char* what;  // "MMDB" or "ASN"
  const char* load_line;
  std::mutex mu;  // short sections only: the open itself runs outside it
  // Null until an open succeeds and again after a reload.
  ReaderPtr reader;
  bool logged_failure = false;
  std::chrono::steady_clock::time_point next_try{};
  // Counts reloads, so that Get can tell whether one happened while it was opening the file.
  std::atomic<uint64_t> generation{0};
};

// A local static is built on first use, once, even when several threads arrive together.
Instance& IPState() {
  static Instance s{"MMDB", "Load MMDB file: %s"};
  return s;
}
Instance& ASNState() {
  static Instance s{"ASN", "Load ASN file: %s"};
  return s;
}

// Returns the cached reader or tries to open one. Null means the open failed or another attempt
// began less than a second ago, so callers must cope with it.
ReaderPtr Get(Instance& s, const std::string& path) {
  uint64_t gen;
  {
    std::lock_guard lk(s.mu);
    if (s.reader) return s.reader;
    if (std::chrono::steady_clock::now() < s.next_try) return nullptr;
    // Set before the lock is released, so callers arriving during the next second get null instead
    // of opening the file too.
    s.next_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    gen = s.generation.load();
  }
  log::Infoln(s.load_line, path);
  auto r = Reader::Open(path);
  std::lock_guard lk(s.mu);
  if (!r.ok()) {
    // Logged once per run of failures; a success or a reload arms it again.
    if (!s.logged_failure) log::Errorln("Can't load %s: %s", s.what, r.error());
    s.logged_failure = true;
    return nullptr;
  }
  s.logged_failure = false;
  // If a reload came in between, say gen was 3 and is now 4, the reader may be of the old file.
  // This caller still gets it, but it is not cached.
  if (s.generation.load() == gen && !s.reader) s.reader = *r;
  return s.reader ? s.reader : *r;
}

// Drops only the cached reference: callers holding a ReaderPtr keep their database open until they
// release it. Clearing next_try lets the next Get open the file without waiting.
void Reload(Instance& s) {
  std::lock_guard lk(s.mu);
  s.reader.reset();
  s.next_try = {};
  s.logged_failure = false;
  s.generation.fetch_add(1);
}

}  // namespace

ReaderPtr IPInstance() { return Get(IPState(), constant::Path().MMDB()); }
ReaderPtr ASNInstance() { return Get(ASNState(), constant::Path().ASN()); }
void ReloadIP() { Reload(IPState()); }
void ReloadASN() { Reload(ASNState()); }

}  // namespace torvane::geodata::mmdb

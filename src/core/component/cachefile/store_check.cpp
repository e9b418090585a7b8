#include "core/component/cachefile/store_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "core/common/encoding/format.h"

namespace torvane::component::cachefile {

namespace {

// The store's on-disk format.
constexpr size_t kPageHeader = 16;  // page number (8), padding (2), flags (2), lower, upper (2+2)
constexpr size_t kNodeHeader = 8;   // data size or child page (2+2), flags (2), key size (2)
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08;
constexpr uint16_t kPageKinds = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40;  // with LEAF2 and SUBP
constexpr uint16_t kBigData = 0x01, kSubData = 0x02;
// The meta record, after the page header: magic, version, address, map size, the free pages'
// and the main database's records, last page, transaction id.
constexpr size_t kMetaDbs = kPageHeader + 24;
constexpr size_t kDbRecord = 48;  // pad, flags, depth, three page counts, entries, root
constexpr size_t kMetaLastPage = kMetaDbs + 2 * kDbRecord;
constexpr size_t kMetaTxn = kMetaLastPage + 8;
constexpr size_t kMetaEnd = kMetaTxn + 8;
// No tree of a real file comes near this depth (each level multiplies the pages by ~100).
constexpr uint16_t kMaxTreeDepth = 32;

uint16_t U16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t U64(const std::string& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

struct DbRecord {
  uint16_t depth = 0;
  uint64_t root = kNoPage;
};

DbRecord ReadDbRecord(const std::string& b, size_t at) {
  return DbRecord{U16(b, at + 6), U64(b, at + 40)};
}

struct Meta {
  uint32_t page_size = 0;
  uint64_t last_page = 0;
  uint64_t txn = 0;
  DbRecord free, main;
};

class StoreReader {
 public:
  explicit StoreReader(int fd) : fd_(fd) {}

  // Reads the metas and picks the one the store opens with (the newer); size 0 is a new file.
  // Strict: both metas must be sound, as the store wants them; else the sound one is taken.
  Error Open(bool strict, bool& empty) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ErrnoError(errno);
    size_ = static_cast<uint64_t>(st.st_size);
    empty = size_ == 0;
    if (empty) return {};
    std::string head;
    if (Error e = ReadAt(0, kMetaEnd, head)) return e;
    const std::optional<Meta> first = ParseMeta(head);
    if (!first && strict) return Error::New("meta page 0 damaged");
    // Without a sound first meta, the second is looked for where this system's page size puts it.
    const uint64_t second_at =
        first ? first->page_size : static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::optional<Meta> second;
    if (!ReadAt(second_at, kMetaEnd, head)) second = ParseMeta(head);
    if (second && second->page_size != second_at) second.reset();
    if (!second && (strict || !first)) return Error::New("meta page 1 damaged");
    meta_ = !first || (second && second->txn > first->txn) ? *second : *first;
    const uint64_t pages = size_ / meta_.page_size;
    if (pages < 2) return Error::New("the file ends inside its meta pages");
    if (meta_.last_page >= pages) {
      if (strict) return Errorf("the file ends before its page %d", meta_.last_page);
      meta_.last_page = pages - 1;  // what lies past the end is out of range, and skipped
    }
    seen_.assign(meta_.last_page + 1, false);
    return {};
  }

  // Walks the free pages, the main database and every named database. Strict: the first damage
  // is the result. Otherwise damaged pages are skipped and each readable record of a named
  // database is handed to on_record.
  using OnRecord = std::function<void(const std::string& db, std::string key, std::string value)>;
  Error WalkAll(bool strict, const OnRecord& on_record) {
    if (Error e = Walk(meta_.free, strict, [&](const std::string& key, const std::string& value) {
          return CheckFreeList(key, value);
        }))
      return e;
    std::vector<std::pair<std::string, DbRecord>> named;
    if (Error e = Walk(
            meta_.main, strict,
            [&](const std::string& key, const std::string& value) -> Error {
              named.emplace_back(key, ReadDbRecord(value, 0));
              return {};
            },
            /*main=*/true))
      return e;
    for (const auto& entry : named) {
      const std::string& name = entry.first;
      Error e = Walk(entry.second, strict,
                     [&](const std::string& key, const std::string& value) -> Error {
                       if (on_record) on_record(name, key, value);
                       return {};
                     });
      if (e) return Errorf("database %q: %s", name, e);
    }
    return {};
  }

 private:
  using OnLeaf = std::function<Error(const std::string& key, const std::string& value)>;

  Error ReadAt(uint64_t offset, size_t n, std::string& out) const {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      const ssize_t got =
          ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrnoError(errno);
      if (got == 0) return Errorf("the file ends at %d", offset + done);
      done += static_cast<size_t>(got);
    }
    return {};
  }

  std::optional<Meta> ParseMeta(const std::string& b) const {
    if ((U16(b, 10) & kPageKinds) != kMeta) return std::nullopt;
    if (U32(b, kPageHeader) != kMagic || U32(b, kPageHeader + 4) != kDataVersion)
      return std::nullopt;
    Meta m;
    m.page_size = U32(b, kMetaDbs);  // kept in the free pages' record
    if (m.page_size < 512 || m.page_size > 65536 || (m.page_size & (m.page_size - 1)) != 0)
      return std::nullopt;
    m.free = ReadDbRecord(b, kMetaDbs);
    m.main = ReadDbRecord(b, kMetaDbs + kDbRecord);
    m.last_page = U64(b, kMetaLastPage);
    m.txn = U64(b, kMetaTxn);
    if (m.last_page < 1) return std::nullopt;
    return m;
  }

  // A page of the tree, read once: in range, not seen before, and carrying its own number.
  Error Page(uint64_t pgno, std::string& out) {
    if (pgno < 2 || pgno > meta_.last_page) return Errorf("page %d is out of range", pgno);
    if (seen_[pgno]) return Errorf("page %d is reached twice", pgno);
    seen_[pgno] = true;
    if (Error e = ReadAt(pgno * meta_.page_size, meta_.page_size, out)) return e;
    if (U64(out, 0) != pgno) return Errorf("page %d carries the number %d", pgno, U64(out, 0));
    return {};
  }

  // The value of a leaf node: in the page, or in its overflow pages.
  Error Value(const std::string& page, size_t data_at, uint16_t flags, uint32_t size,
              std::string& out) {
    const size_t ps = meta_.page_size;
    if (!(flags & kBigData)) {
      if (data_at + size > ps) return Error::New("value lies outside the page");
      out.assign(page, data_at, size);
      return {};
    }
    if (data_at + 8 > ps) return Error::New("overflow page number lies outside the page");
    const uint64_t first = U64(page, data_at);
    std::string head;
    if (Error e = Page(first, head)) return e;
    if ((U16(head, 10) & kPageKinds) != kOverflow)
      return Errorf("page %d is not an overflow page", first);
    const uint32_t count = U32(head, 12);
    if (count < 1 || first + count - 1 > meta_.last_page)
      return Errorf("overflow pages from %d run past the file", first);
    if (size > uint64_t{count} * ps - kPageHeader)
      return Errorf("value is larger than its overflow pages from %d", first);
    for (uint64_t p = first + 1; p < first + count; ++p) {
      if (seen_[p]) return Errorf("page %d is reached twice", p);
      seen_[p] = true;
    }
    return ReadAt(first * ps + kPageHeader, size, out);
  }

  // Each free list entry: a transaction id, and a count followed by that many page numbers.
  Error CheckFreeList(const std::string& key, const std::string& value) const {
    if (key.size() != 8 || value.size() < 8 || value.size() % 8 != 0)
      return Error::New("free list entry of a wrong size");
    const uint64_t count = U64(value, 0);
    if (count != value.size() / 8 - 1) return Error::New("free list entry of a wrong length");
    for (uint64_t i = 1; i <= count; ++i) {
      const uint64_t p = U64(value, i * 8);
      if (p < 2 || p > meta_.last_page) return Errorf("free page %d is out of range", p);
    }
    return {};
  }

  struct Item {
    uint64_t pgno;
    uint16_t level;  // 1 at the root
  };

  // One tree from its root; a damaged page stops a strict walk, else only its part of the tree.
  Error Walk(const DbRecord& db, bool strict, const OnLeaf& on_leaf, bool main = false) {
    if (db.root == kNoPage) return {};
    if (db.depth < 1 || db.depth > kMaxTreeDepth) return Errorf("tree depth %d", db.depth);
    std::vector<Item> stack{{db.root, 1}};
    while (!stack.empty()) {
      const Item it = stack.back();
      stack.pop_back();
      Error e = Nodes(it, db.depth, stack, on_leaf, main, strict);
      if (e && strict) return e;
    }
    return {};
  }

  // Checks one page of a tree: a branch queues its children, a leaf hands its records on. A
  // salvage (not strict) keeps the records of a leaf before its first damaged node.
  Error Nodes(const Item& it, uint16_t depth, std::vector<Item>& stack, const OnLeaf& on_leaf,
              bool main, bool strict) {
    const size_t ps = meta_.page_size;
    std::string page;
    if (Error e = Page(it.pgno, page)) return e;
    auto fail = [&](std::string_view what) { return Errorf("page %d: %s", it.pgno, what); };
    const uint16_t kind = U16(page, 10) & kPageKinds;
    const bool leaf = it.level == depth;
    if (kind != (leaf ? kLeaf : kBranch))
      return fail(leaf ? "not a leaf page where the tree ends" : "not a branch page");
    const uint16_t lower = U16(page, 12), upper = U16(page, 14);
    if (lower < kPageHeader || lower > upper || upper > ps || (lower - kPageHeader) % 2 != 0)
      return fail("free space bounds damaged");
    const size_t keys = (lower - kPageHeader) / 2;
    if (keys == 0 && !(leaf && it.level == 1)) return fail("no nodes");
    std::vector<Item> children;
    std::vector<std::pair<std::string, std::string>> records;
    Error damage;
    for (size_t i = 0; i < keys && !damage; ++i) {
      const size_t at = U16(page, kPageHeader + 2 * i);
      if (at < upper || at % 2 != 0 || at + kNodeHeader > ps) {
        damage = fail(Format("node %d lies outside the page", i));
        break;
      }
      const uint16_t lo = U16(page, at), hi = U16(page, at + 2), flags = U16(page, at + 4);
      const uint16_t key_size = U16(page, at + 6);
      const size_t key_at = at + kNodeHeader;
      if (key_at + key_size > ps) {
        damage = fail(Format("key of node %d lies outside the page", i));
        break;
      }
      if (!leaf) {
        const uint64_t child = uint64_t{lo} | uint64_t{hi} << 16 | uint64_t{flags} << 32;
        if (child < 2 || child > meta_.last_page) {
          damage = fail(Format("node %d points at page %d", i, child));
          break;
        }
        children.push_back({child, static_cast<uint16_t>(it.level + 1)});
        continue;
      }
      const uint32_t size = uint32_t{lo} | uint32_t{hi} << 16;
      const uint16_t allowed = main ? kSubData : kBigData;
      if ((flags & ~allowed) != 0 || (main && flags != kSubData && flags != 0)) {
        damage = fail(Format("node %d has flags %d", i, flags));
        break;
      }
      if (main && flags == kSubData && size != kDbRecord) {
        damage = fail(Format("database record of node %d has %d bytes", i, size));
        break;
      }
      std::string value;
      if (Error e = Value(page, key_at + key_size, flags, size, value)) {
        damage = fail(e.Text());
        break;
      }
      if (main && flags != kSubData) continue;  // a plain key of the main database
      records.emplace_back(page.substr(key_at, key_size), std::move(value));
    }
    if (damage && strict) return damage;
    for (auto& [k, v] : records) {
      if (Error e = on_leaf(k, v)) {
        if (strict) return fail(e.Text());
        break;
      }
    }
    // Children in reverse, so that the walk goes from the left.
    stack.insert(stack.end(), children.rbegin(), children.rend());
    return damage;
  }

  int fd_;
  uint64_t size_ = 0;
  Meta meta_;
  std::vector<bool> seen_;
};

}  // namespace

Error CheckStoreFile(int fd) {
  StoreReader r(fd);
  bool empty = false;
  if (Error e = r.Open(/*strict=*/true, empty)) return e;
  if (empty) return {};
  return r.WalkAll(/*strict=*/true, nullptr);
}

StoreRecords ReadableRecords(int fd) {
  StoreRecords out;
  StoreReader r(fd);
  bool empty = false;
  if (r.Open(/*strict=*/false, empty) || empty) return out;
  (void)r.WalkAll(/*strict=*/false, [&](const std::string& db, std::string key, std::string value) {
    out[db].emplace_back(std::move(key), std::move(value));
  });
  return out;
}

}  // namespace torvane::component::cachefile

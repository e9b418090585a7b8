#include "core/rules/geodata/mmdb.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::geodata::mmdb {

struct Reader::Impl {
  MMDB_s db{};
  bool open = false;
  ~Impl() {
    if (open) MMDB_close(&db);
  }
};

Reader::~Reader() = default;

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int status =
      runtime::RunBlocking([&] { return MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db); });
  if (status != MMDB_SUCCESS) {
    if (status == MMDB_IO_ERROR) return Errorf("open %s: %s", path, ErrnoError(errno));
    return Errorf("open %s: %s", path, MMDB_strerror(status));
  }
  impl->open = true;
  std::shared_ptr<Reader> r(new Reader());
  r->type_ = impl->db.metadata.database_type ? impl->db.metadata.database_type : "";
  r->impl_ = std::move(impl);
  return ReaderPtr(r);
}

Kind Reader::CountryKind() const {
  if (type_ == "Selvane-geoip0") return Kind::Selvane;
  if (type_ == "text-geoip") return Kind::Text;
  return Kind::Standard;
}

namespace {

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

std::optional<std::string> TextAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

std::vector<std::string> Reader::LookupCode(const net::IP& ip) const {
  MMDB_lookup_result_s res{};
  if (!Lookup(&impl_->db, ip, res)) return {};
  std::vector<std::string> out;
  switch (CountryKind()) {
    case Kind::Standard: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      auto code = TextAt(&res.entry, path);
      if (code && !code->empty()) {
        for (auto& c : *code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(*code));
      }
      break;
    }
    case Kind::Text: {
      static const char* const path[] = {nullptr};
      auto code = TextAt(&res.entry, path);
      if (code && !code->empty()) out.push_back(std::move(*code));
      break;
    }
    case Kind::Selvane: {
      MMDB_entry_data_s data{};
      static const char* const path[] = {nullptr};
      if (MMDB_aget_value(&res.entry, &data, path) != MMDB_SUCCESS || !data.has_data) break;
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
      MMDB_free_entry_data_list(list);
      break;
    }
  }
  return out;
}

std::pair<std::string, std::string> Reader::LookupASN(const net::IP& ip) const {
  const bool geolite = type_ == "GeoLite2-ASN" || type_ == "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
  const bool ipinfo = type_ == "ipinfo generic_asn_free.mmdb";
  if (!geolite && !ipinfo) {
    log::Warnln("Unsupported ASN type: %s", type_);
    return {};
  }
  MMDB_lookup_result_s res{};
  const bool found = Lookup(&impl_->db, ip, res);
  if (geolite) {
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
  return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
}

bool Verify(const std::string& path) { return Reader::Open(path).ok(); }

namespace {

// One process-wide reader with its retry state.
struct Instance {
  const char* what;  // "MMDB" or "ASN"
  const char* load_line;
  std::mutex mu;  // short sections only: the open itself runs outside it
  ReaderPtr reader;
  bool logged_failure = false;
  std::chrono::steady_clock::time_point next_try{};
  std::atomic<uint64_t> generation{0};
};

Instance& IPState() {
  static Instance s{"MMDB", "Load MMDB file: %s"};
  return s;
}
Instance& ASNState() {
  static Instance s{"ASN", "Load ASN file: %s"};
  return s;
}

ReaderPtr Get(Instance& s, const std::string& path) {
  uint64_t gen;
  {
    std::lock_guard lk(s.mu);
    if (s.reader) return s.reader;
    if (std::chrono::steady_clock::now() < s.next_try) return nullptr;
    s.next_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    gen = s.generation.load();
  }
  log::Infoln(s.load_line, path);
  auto r = Reader::Open(path);
  std::lock_guard lk(s.mu);
  if (!r.ok()) {
    if (!s.logged_failure) log::Errorln("Can't load %s: %s", s.what, r.error());
    s.logged_failure = true;
    return nullptr;
  }
  s.logged_failure = false;
  if (s.generation.load() == gen && !s.reader) s.reader = *r;
  return s.reader ? s.reader : *r;
}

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

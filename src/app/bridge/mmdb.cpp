// Geo-IP query methods of the page over libmaxminddb.
#include "app/bridge/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "app/bridge/app.h"
#include "app/bridge/paths.h"
#include "core/rules/geodata/mmdb.h"

namespace torvane::app::bridge {

// Owns one open database. It is held through shared_ptr and must not be copied: a copy would share
// the library's pointers and close them twice.
class MmdbReader {
 public:
  MMDB_s db{};
  std::string type;
  // Kind bits of the queries this database can answer; never 0 in a reader that OpenMmdbReader
  // returned.
  unsigned kinds = 0;
  // Also runs when opening failed, so db must be either fully open or zeroed at that point.
  ~MmdbReader() { MMDB_close(&db); }
};

namespace {

// Each value is one bit, so a database can offer several layouts at once: kCity | kCountry is 4 +
// 16 = 20.
enum Kind : unsigned {
  kAnonymousIP = 1,
  kASN = 2,
  kCity = 4,
  kConnectionType = 8,
  kCountry = 16,
  kDomain = 32,
  kEnterprise = 64,
  kISP = 128,
};

// The layouts each known database type answers.
unsigned KindsOf(const std::string& type) {
  if (type == "GeoIP2-Anonymous-IP") return kAnonymousIP;
  if (type == "DBIP-ASN-Lite" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)" ||
      type == "GeoLite2-ASN")
    return kASN;
  // No query name maps to kISP, so in this code such a database is useful for its ASN fields.
  if (type == "GeoIP2-ISP" || type == "GeoIP2-Precision-ISP") return kISP | kASN;
  if (type == "GeoIP2-Connection-Type") return kConnectionType;
  if (type == "GeoIP2-Domain") return kDomain;
  if (type == "GeoIP2-Enterprise" || type == "DBIP-ISP (compat=Enterprise)" ||
      type == "DBIP-Location-ISP (compat=Enterprise)")
    return kEnterprise | kCity | kCountry;
  // rfind with position 0 tests for a prefix. Matching "City" anywhere after it admits variants
  // such as "DBIP-City-Lite", which gets both City and Country because city records hold the
  // country fields as well.
  if (type.find("City") != std::string::npos &&
      (type.rfind("GeoIP2-", 0) == 0 || type.rfind("GeoLite2-", 0) == 0 ||
       type.rfind("DBIP-", 0) == 0))
    return kCity | kCountry;
  if (type == "DBIP-Location (compat=City)") return kCity | kCountry;
  if (type.find("Country") != std::string::npos &&
      (type.rfind("GeoIP2-", 0) == 0 || type.rfind("GeoLite2-", 0) == 0 ||
       type.rfind("DBIP-", 0) == 0))
    return kCountry;
  // Zero marks an unknown type, which OpenMmdbReader turns into an error.
  return 0;
}

// The entry data list from `*list` on as JSON; advances past the value.
Result<Json> Decode(MMDB_entry_data_list_s** list, int depth = 0) {
  // The library's list is flat: a map or array node holds only its count, and its contents follow
  // as later nodes. {"a": 1} arrives as a map of size 1, the text "a" and the number 1. Each
  // successful call leaves *list on the first node after its value, which is what lets the
  // recursion work.
  if (*list == nullptr) return Error::New("mmdb: unexpected end of data");
  // Bounds the recursion, and so the stack, for any input: depths 0 to 64 are decoded, 65 is an
  // error.
  if (depth > 64) return Error::New("mmdb: data nested too deeply");
  // The reference stays valid after the cursor moves on, since QueryMmdb frees the nodes only once
  // decoding has ended.
  MMDB_entry_data_s& d = (*list)->entry_data;
  *list = (*list)->next;
  switch (d.type) {
    case MMDB_DATA_TYPE_MAP: {
      Json out = Json::object();
      // For a map, data_size counts pairs, so each round consumes a key node and then a whole
      // value.
      for (uint32_t i = 0; i < d.data_size; i++) {
        if (*list == nullptr || (*list)->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING)
          return Error::New("mmdb: map key is not a text");
        // Texts in the database have no terminating zero; the length must come from data_size.
        std::string key((*list)->entry_data.utf8_string, (*list)->entry_data.data_size);
        *list = (*list)->next;
        auto v = Decode(list, depth + 1);
        if (!v) return v;
        // If a key is repeated, the later value wins.
        out[key] = std::move(*v);
      }
      return out;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      Json out = Json::array();
      for (uint32_t i = 0; i < d.data_size; i++) {
        auto v = Decode(list, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case MMDB_DATA_TYPE_UTF8_STRING: return Json(std::string(d.utf8_string, d.data_size));
    case MMDB_DATA_TYPE_DOUBLE: return Json(d.double_value);
    case MMDB_DATA_TYPE_FLOAT: return Json(static_cast<double>(d.float_value));
    case MMDB_DATA_TYPE_UINT16: return Json(d.uint16);
    case MMDB_DATA_TYPE_UINT32: return Json(d.uint32);
    case MMDB_DATA_TYPE_INT32: return Json(d.int32);
    case MMDB_DATA_TYPE_UINT64: return Json(d.uint64);
    case MMDB_DATA_TYPE_UINT128: return Json(0);  // no field of the layouts is this wide
    case MMDB_DATA_TYPE_BOOLEAN: return Json(d.boolean);
    case MMDB_DATA_TYPE_BYTES:
      return Json(std::string(reinterpret_cast<const char*>(d.bytes), d.data_size));
    // Other types become null; the cursor has already passed their node.
    default: return Json();
  }
}

// The form a field must have in the answer; kNames is a map whose values are all texts, and it is
// the one kind whose zero value is null.
enum class F { kText, kUint, kFloat, kBool, kNames };

// A field of the record in the layout's form: the stored value of a matching type, or the
// layout's zero value.
Result<Json> Field(const Json& rec, const char* key, F kind) {
  // A record that is no object and a missing key are treated alike: v is null and the zero value
  // applies. contains has to run first, because operator[] on a const object requires the key to
  // exist.
  const Json* v = rec.is_object() && rec.contains(key) ? &rec[key] : nullptr;
  auto bad = [&] { return Error::New(std::string("mmdb: cannot decode the field ") + key); };
  switch (kind) {
    case F::kText:
      if (!v) return Json("");
      if (!v->is_string()) return bad();
      return *v;
    case F::kUint:
      if (!v) return Json(0);
      // Signed numbers are accepted if they are not negative, since the database may store a count
      // as int32: 5 passes, -5 is an error.
      if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
        return bad();
      return *v;
    case F::kFloat:
      if (!v) return Json(0);
      if (!v->is_number()) return bad();
      // Whole numbers are widened to double here, while a missing field yields the integer 0.
      return Json(v->get<double>());
    case F::kBool:
      if (!v) return Json(false);
      if (!v->is_boolean()) return bad();
      return *v;
    case F::kNames:
      if (!v) return Json();
      if (!v->is_object()) return bad();
      // A single value that is not a text rejects the whole map.
      for (auto it = v->begin(); it != v->end(); ++it)
        if (!it->is_string()) return bad();
      return *v;
  }
  return Json();
}

// Maps one database field, key, to its name in the answer, out. Both are bare pointers, so they
// have to outlive the rule; the tables here use literals.
struct FieldRule {
  const char* out;
  const char* key;
  F kind;
};

// Builds a nested object from the sub-record under key. A missing sub-record is read as an empty
// one, so its fields all get their zero values: no "city" gives Names null and GeoNameID 0. A
// sub-record of another type is an error.
Result<Json> Object(const Json& rec, const char* key, std::initializer_list<FieldRule> fields) {
  // Static, so that sub can refer to it without a copy or a dangling reference.
  static const Json empty = Json::object();
  const Json& sub = rec.is_object() && rec.contains(key) ? rec[key] : empty;
  if (!sub.is_object()) return Error::New(std::string("mmdb: cannot decode the field ") + key);
  Json out = Json::object();
  for (const FieldRule& f : fields) {
    auto v = Field(sub, f.key, f.kind);
    if (!v) return v;
    out[f.out] = std::move(*v);
  }
  return out;
}

// Returns from the enclosing function on the first error, so a layout is either complete or not
// delivered. The do/while makes it a single statement that takes a semicolon.
#define TRY_SET(obj, name, expr)  \
  do {                            \
    auto _v = (expr);             \
    if (!_v) return _v.error();   \
    (obj)[name] = std::move(*_v); \
  } while (0)

// Copying an initializer_list does not copy its elements. Passing this one around works because
// its backing array lives as long as this namespace-scope object.
const std::initializer_list<FieldRule> kNamesGeo = {{"Names", "names", F::kNames},
                                                    {"GeoNameID", "geoname_id", F::kUint}};

Result<Json> Continent(const Json& r) {
  return Object(r, "continent",
                {{"Names", "names", F::kNames},
                 {"Code", "code", F::kText},
                 {"GeoNameID", "geoname_id", F::kUint}});
}
// The key selects between the country and registered_country records. Confidence is asked for by
// the Enterprise layout; without it the key is absent from the answer, not zero.
Result<Json> Country(const Json& r, const char* key, bool confidence) {
  if (confidence)
    return Object(r, key,
                  {{"Names", "names", F::kNames},
                   {"IsoCode", "iso_code", F::kText},
                   {"GeoNameID", "geoname_id", F::kUint},
                   {"Confidence", "confidence", F::kUint},
                   {"IsInEuropeanUnion", "is_in_european_union", F::kBool}});
  return Object(r, key,
                {{"Names", "names", F::kNames},
                 {"IsoCode", "iso_code", F::kText},
                 {"GeoNameID", "geoname_id", F::kUint},
                 {"IsInEuropeanUnion", "is_in_european_union", F::kBool}});
}
Result<Json> Represented(const Json& r) {
  return Object(r, "represented_country",
                {{"Names", "names", F::kNames},
                 {"IsoCode", "iso_code", F::kText},
                 {"Type", "type", F::kText},
                 {"GeoNameID", "geoname_id", F::kUint},
                 {"IsInEuropeanUnion", "is_in_european_union", F::kBool}});
}
// Missing coordinates come out as 0, so a latitude and longitude of 0 can also mean that the
// record has none.
Result<Json> Location(const Json& r) {
  return Object(r, "location",
                {{"TimeZone", "time_zone", F::kText},
                 {"Latitude", "latitude", F::kFloat},
                 {"Longitude", "longitude", F::kFloat},
                 {"MetroCode", "metro_code", F::kUint},
                 {"AccuracyRadius", "accuracy_radius", F::kUint}});
}
Result<Json> Subdivisions(const Json& r, bool confidence) {
  // A missing list gives null, whereas a list that is present but empty gives [].
  if (!r.is_object() || !r.contains("subdivisions")) return Json();
  const Json& list = r["subdivisions"];
  if (!list.is_array()) return Error::New("mmdb: cannot decode the field subdivisions");
  Json out = Json::array();
  for (const Json& s : list) {
    // Object looks its input up by key, so each element is wrapped under a throwaway key. An
    // element that is no object therefore fails with an error naming the field s.
    Json wrap = Json{{"s", s}};
    auto v = confidence ? Object(wrap, "s",
                                 {{"Names", "names", F::kNames},
                                  {"IsoCode", "iso_code", F::kText},
                                  {"GeoNameID", "geoname_id", F::kUint},
                                  {"Confidence", "confidence", F::kUint}})
                        : Object(wrap, "s",
                                 {{"Names", "names", F::kNames},
                                  {"IsoCode", "iso_code", F::kText},
                                  {"GeoNameID", "geoname_id", F::kUint}});
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return out;
}
Result<Json> CountryTraits(const Json& r) {
  return Object(r, "traits",
                {{"IsAnonymousProxy", "is_anonymous_proxy", F::kBool},
                 {"IsAnycast", "is_anycast", F::kBool},
                 {"IsSatelliteProvider", "is_satellite_provider", F::kBool}});
}

// Shapes a record into the answer for one query type. Every field of the layout is present even
// for an empty record: ASN then gives an empty organization and number 0. A type outside the
// branches would give {}, so QueryMmdb checks the name beforehand.
Result<Json> Layout(const Json& r, const std::string& type) {
  Json out = Json::object();
  if (type == "ASN") {
    TRY_SET(out, "AutonomousSystemOrganization",
            Field(r, "autonomous_system_organization", F::kText));
    TRY_SET(out, "AutonomousSystemNumber", Field(r, "autonomous_system_number", F::kUint));
  } else if (type == "City") {
    TRY_SET(out, "City", Object(r, "city", kNamesGeo));
    TRY_SET(out, "Postal", Object(r, "postal", {{"Code", "code", F::kText}}));
    TRY_SET(out, "Continent", Continent(r));
    TRY_SET(out, "Subdivisions", Subdivisions(r, false));
    TRY_SET(out, "RepresentedCountry", Represented(r));
    TRY_SET(out, "Country", Country(r, "country", false));
    TRY_SET(out, "RegisteredCountry", Country(r, "registered_country", false));
    TRY_SET(out, "Location", Location(r));
    TRY_SET(out, "Traits", CountryTraits(r));
  } else if (type == "Country") {
    TRY_SET(out, "Continent", Continent(r));
    TRY_SET(out, "Country", Country(r, "country", false));
    TRY_SET(out, "RegisteredCountry", Country(r, "registered_country", false));
    TRY_SET(out, "RepresentedCountry", Represented(r));
    TRY_SET(out, "Traits", CountryTraits(r));
  } else if (type == "Domain") {
    TRY_SET(out, "Domain", Field(r, "domain", F::kText));
  } else if (type == "ConnectionType") {
    TRY_SET(out, "ConnectionType", Field(r, "connection_type", F::kText));
  } else if (type == "AnonymousIP") {
    TRY_SET(out, "IsAnonymous", Field(r, "is_anonymous", F::kBool));
    TRY_SET(out, "IsAnonymousVPN", Field(r, "is_anonymous_vpn", F::kBool));
    TRY_SET(out, "IsHostingProvider", Field(r, "is_hosting_provider", F::kBool));
    TRY_SET(out, "IsPublicProxy", Field(r, "is_public_proxy", F::kBool));
    TRY_SET(out, "IsResidentialProxy", Field(r, "is_residential_proxy", F::kBool));
    TRY_SET(out, "IsTorExitNode", Field(r, "is_tor_exit_node", F::kBool));
  } else if (type == "Enterprise") {
    // Enterprise resembles City but adds the confidence fields and a wider set of traits.
    TRY_SET(out, "Continent", Continent(r));
    TRY_SET(out, "City",
            Object(r, "city",
                   {{"Names", "names", F::kNames},
                    {"GeoNameID", "geoname_id", F::kUint},
                    {"Confidence", "confidence", F::kUint}}));
    TRY_SET(
        out, "Postal",
        Object(r, "postal", {{"Code", "code", F::kText}, {"Confidence", "confidence", F::kUint}}));
    TRY_SET(out, "Subdivisions", Subdivisions(r, true));
    TRY_SET(out, "RepresentedCountry", Represented(r));
    TRY_SET(out, "Country", Country(r, "country", true));
    TRY_SET(out, "RegisteredCountry", Country(r, "registered_country", true));
    TRY_SET(out, "Traits",
            Object(r, "traits",
                   {{"AutonomousSystemOrganization", "autonomous_system_organization", F::kText},
                    {"ConnectionType", "connection_type", F::kText},
                    {"Domain", "domain", F::kText},
                    {"ISP", "isp", F::kText},
                    {"MobileCountryCode", "mobile_country_code", F::kText},
                    {"MobileNetworkCode", "mobile_network_code", F::kText},
                    {"Organization", "organization", F::kText},
                    {"UserType", "user_type", F::kText},
                    {"AutonomousSystemNumber", "autonomous_system_number", F::kUint},
                    {"StaticIPScore", "static_ip_score", F::kFloat},
                    {"IsAnonymousProxy", "is_anonymous_proxy", F::kBool},
                    {"IsAnycast", "is_anycast", F::kBool},
                    {"IsLegitimateProxy", "is_legitimate_proxy", F::kBool},
                    {"IsSatelliteProvider", "is_satellite_provider", F::kBool}}));
    TRY_SET(out, "Location", Location(r));
  }
  return out;
}

#undef TRY_SET

// Names are matched exactly, including case; 0 means unknown. A name accepted here needs a branch
// in Layout as well.
unsigned KindOfQuery(const std::string& type) {
  if (type == "ASN") return kASN;
  if (type == "City") return kCity;
  if (type == "Country") return kCountry;
  if (type == "Domain") return kDomain;
  if (type == "ConnectionType") return kConnectionType;
  if (type == "AnonymousIP") return kAnonymousIP;
  if (type == "Enterprise") return kEnterprise;
  return 0;
}

bool ParseIp(const std::string& ip, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<MmdbReader>> OpenMmdbReader(const std::string& path) {
  auto r = std::make_shared<MmdbReader>();
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->db);
  if (status != MMDB_SUCCESS) {
    std::string text = MMDB_strerror(status);
    // For these two statuses the library's text is general, while errno holds the system's reason,
    // so that one is reported.
    if (status == MMDB_IO_ERROR || status == MMDB_FILE_OPEN_ERROR)
      text = "open " + path + ": " + ErrnoError(errno).Text();
    // MMDB_open leaves nothing to close on failure.
    std::memset(&r->db, 0, sizeof r->db);
    return Error::New(text);
  }
  // A database whose tree is damaged would answer nothing (or wrongly) for every query.
  if (Error e = geodata::mmdb::VerifyTree(r->db)) return e;
  // The type pointer may be null, and building a std::string from null is undefined.
  r->type = r->db.metadata.database_type ? r->db.metadata.database_type : "";
  r->kinds = KindsOf(r->type);
  // Returning here drops the only shared_ptr, which closes the database again.
  if (r->kinds == 0)
    return Error::New("mmdb: reader does not support the \"" + r->type + "\" database type");
  return r;
}

Result<Json> QueryMmdb(const MmdbReader& reader, const std::string& ip, const std::string& type) {
  unsigned kind = KindOfQuery(type);
  if (kind == 0) return Error::New("Unsupported query type: " + type);
  // With a City database, kinds is 20: a Country query finds bit 16 and goes on, an ASN query
  // finds nothing at bit 2 and is refused.
  if (!(reader.kinds & kind))
    return Error::New("mmdb: the " + type + " query does not support the " + reader.type +
                      " database");
  sockaddr_storage ss;
  if (!ParseIp(ip, ss)) return Error::New("Invalid IP address");
  int err = 0;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(const_cast<MMDB_s*>(&reader.db),
                                                  reinterpret_cast<const sockaddr*>(&ss), &err);
  // This also covers an IPv6 address asked of a database that holds only IPv4.
  if (err != MMDB_SUCCESS) return Error::New(std::string("mmdb: ") + MMDB_strerror(err));
  Json record = Json::object();
  // An address without an entry is no error: record stays empty and Layout answers with zero
  // values.
  if (res.found_entry) {
    MMDB_entry_data_list_s* list = nullptr;
    int st = MMDB_get_entry_data_list(&res.entry, &list);
    if (st != MMDB_SUCCESS) {
      // The list is released on this path too, as the library may have built part of it.
      MMDB_free_entry_data_list(list);
      return Error::New(std::string("mmdb: ") + MMDB_strerror(st));
    }
    // Decode moves its cursor forward, so the head is kept apart for the release.
    MMDB_entry_data_list_s* cur = list;
    auto decoded = Decode(&cur);
    // Freed before the result is examined, so that success and failure both release it. The
    // decoded JSON holds its own copies of the texts.
    MMDB_free_entry_data_list(list);
    if (!decoded) return decoded.error();
    record = std::move(*decoded);
  }
  return Layout(record, type);
}

FlagResult App::OpenMMDB(const std::string& page_path, const std::string& consumer) {
  std::string path = ResolvePath(page_path);
  // The exclusive lock is held while the file is opened, so two consumers arriving together cannot
  // both open it. Queries wait for that time.
  std::unique_lock lock(mmdb_->mu);
  auto it = mmdb_->entries.find(path);
  if (it != mmdb_->entries.end()) {
    // The table is keyed by the resolved path, so different spellings of one file share a reader
    // if they resolve alike.
    it->second.refs.insert(consumer);
    return FlagResult::Ok("Success");
  }
  auto reader = OpenMmdbReader(path);
  if (!reader) return FlagResult::Fail("Failed to open mmdb: " + reader.error().Text());
  // Stored only after a successful open; a failed one leaves no entry, and the next call tries
  // again.
  mmdb_->entries[path] = {{consumer}, *reader};
  return FlagResult::Ok("Success");
}

FlagResult App::CloseMMDB(const std::string& page_path, const std::string& consumer) {
  std::string path = ResolvePath(page_path);
  std::unique_lock lock(mmdb_->mu);
  auto it = mmdb_->entries.find(path);
  if (it == mmdb_->entries.end()) return FlagResult::Fail("Database not open: " + page_path);
  // A consumer can release only what it opened itself, so it cannot take the database from another
  // one.
  if (!it->second.refs.count(consumer))
    return FlagResult::Fail("Reference not found for: " + consumer);
  // Erasing by value removes the consumer entirely: one close undoes however many opens it made.
  it->second.refs.erase(consumer);
  if (it->second.refs.empty()) mmdb_->entries.erase(it);  // the reader closes with its last holder
  return FlagResult::Ok("Success");
}

FlagResult App::QueryMMDB(const std::string& page_path, const std::string& ip,
                          const std::string& type) {
  sockaddr_storage ss;
  // Checked before the table, so a malformed address is reported even if the database is not open.
  if (!ParseIp(ip, ss)) return FlagResult::Fail("Invalid IP address");
  std::string path = ResolvePath(page_path);
  std::shared_ptr<MmdbReader> reader;
  {
    // A shared lock is enough for reading the table, so queries don't block one another here.
    std::shared_lock lock(mmdb_->mu);
    auto it = mmdb_->entries.find(path);
    if (it == mmdb_->entries.end()) return FlagResult::Fail("Database not open: " + page_path);
    // Taking a reference lets the lookup run without the lock. If CloseMMDB removes the entry
    // meanwhile, the reader stays open until this query drops it.
    reader = it->second.reader;
  }
  auto r = QueryMmdb(*reader, ip, type);
  if (!r) return FlagResult::Fail(r.error());
  // The page receives the answer as JSON text inside the result, not as a nested object.
  return FlagResult::Ok(DumpJson(*r, false));
}

}  // namespace torvane::app::bridge

#pragma once
// The two list files, GeoIP.dat (address ranges by country code) and GeoSite.dat (domain
// patterns by list name), in the protocol-buffer wire form they are published in, read by a
// small bounded reader of our own: the schema is five short messages, and every varint and
// length is checked against the bytes present, so a truncated or forged file fails cleanly.
//
// Two loaders: "standard" decodes the whole file for each code; "memconservative" walks the
// file entry by entry and reads only the wanted entry (falling back to the whole file when the
// entries are not laid out code first).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::geodata {

struct Cidr {
  std::vector<uint8_t> ip;  // 4 or 16 bytes in network order (checked by the matcher)
  uint32_t prefix = 0;
};

struct SiteDomain {
  enum Type : int { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  int type = Plain;
  std::string value;
  std::vector<std::string> attributes;  // the keys
};

// "invalid geodata file"
extern const Error ErrInvalidGeodata;

// One GeoIP / GeoSite message.
Result<std::vector<Cidr>> DecodeGeoIP(std::span<const uint8_t> message);
Result<std::vector<SiteDomain>> DecodeGeoSite(std::span<const uint8_t> message);

// The message of the first entry of a whole list whose code equals code (any case); none when
// absent.
Result<std::optional<std::span<const uint8_t>>> FindListEntry(std::span<const uint8_t> list,
                                                              std::string_view code);

class Loader {
 public:
  virtual ~Loader() = default;
  // From the files of the home folder (GeoSite.dat / GeoIP.dat under their found names).
  virtual Result<std::vector<SiteDomain>> LoadGeoSite(std::string_view list) = 0;
  virtual Result<std::vector<Cidr>> LoadGeoIP(std::string_view code) = 0;
  // file: a path (relative paths are in the home folder).
  virtual Result<std::vector<SiteDomain>> LoadSiteByPath(const std::string& file,
                                                         std::string_view list) = 0;
  virtual Result<std::vector<Cidr>> LoadIPByPath(const std::string& file,
                                                 std::string_view code) = 0;
  virtual Result<std::vector<SiteDomain>> LoadSiteByBytes(std::span<const uint8_t> data,
                                                          std::string_view list) = 0;
  virtual Result<std::vector<Cidr>> LoadIPByBytes(std::span<const uint8_t> data,
                                                  std::string_view code) = 0;
};

// "standard", "memconservative" (also "memc"); "unable to locate GeoData loader %s" otherwise.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

}  // namespace torvane::geodata

/*
 * Runs the geo-IP bridge methods against databases generated for the run and checks two values
 * against what the mmdblookup tool reads from the same files. SetUp builds the databases in the
 * fixture's directory; the tests then open, query and close them by method name, with JSON arrays
 * as arguments. One test pins the shape of the answers, meaning key order and the values given for
 * absent data. The other pins how references keep a file open and which error text comes back. A
 * query needs an earlier open of the same file, so the calls within a test depend on their order.
 */
#include "app/bridge/mmdb.h"

#include <gtest/gtest.h>

#include "app/bridge/fixture_test.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::app::bridge::mmdb_test {
namespace {

class MmdbTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    // Loading the writer module with an empty program is a cheap test that it is installed; a
    // non-zero status skips the test rather than failing it.
    if (torvane::testing::Run("perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null").status != 0)
      TORVANE_SKIP_WITHOUT_PEER() << "libmaxmind-db-writer-perl missing";
    // ASSERT stops here when the script fails, because without its output the later opens would
    // fail with misleading messages.
    ASSERT_EQ(torvane::testing::Run("perl " + std::string(TARNWELL_SOURCE_DIR) +
                                    "/src/app/bridge/testdata/make_mmdb.pl " + dir_.Path())
                  .status,
              0);
  }
  // The answer is JSON inside JSON: "data" is a string that has to be parsed a second time. A
  // failed call records a test failure and yields a null Json, so the caller's own comparisons
  // still run.
  Json Query(const std::string& db, const std::string& ip, const std::string& type) {
    Json r = Call("QueryMMDB", Json::array({db, ip, type}).dump());
    EXPECT_EQ(r["flag"], true) << r.dump();
    return r["flag"] == true ? *ParseJson(r["data"].get<std::string>()) : Json();
  }
  // Collects the keys in iteration order, so comparing the vectors also checks order. The expected
  // lists are not alphabetical, which means Json has to keep insertion order for these tests to
  // pass.
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // mmdblookup's answer for one value path.
  std::string Lookup(const std::string& db, const std::string& ip, const std::string& path) {
    return torvane::testing::RunOutput("mmdblookup --file " + (dir_ / db) + " --ip " + ip + " " +
                                       path);
  }
};

TEST_F(MmdbTest, EveryLayoutHasItsKeysInOrderAndMatchesMmdblookup) {
  // Relative names are enough here, and "t" is the reference that holds each file open. ASSERT is
  // used because the queries below need all seven databases.
  for (const char* db : {"asn", "city", "country", "domain", "conn", "anon", "enterprise"})
    ASSERT_EQ(Flag("OpenMMDB", Json::array({std::string(db) + ".mmdb", "t"}).dump()),
              "true:Success")
        << db;
  Json asn = Query("asn.mmdb", "81.2.69.7", "ASN");
  EXPECT_EQ(asn, (Json{{"AutonomousSystemOrganization", "Example Net"},
                       {"AutonomousSystemNumber", 64500}}));
  // mmdblookup prints more than the bare value, so the check searches its output for the number
  // instead of comparing the whole text.
  EXPECT_NE(Lookup("asn.mmdb", "81.2.69.7", "autonomous_system_number").find("64500"),
            std::string::npos);

  // An IPv6 address is used for the city database, while the other databases are queried with IPv4
  // ones.
  Json city = Query("city.mmdb", "2a01:4f8::1", "City");
  EXPECT_EQ(Keys(city), (std::vector<std::string>{"City", "Postal", "Continent", "Subdivisions",
                                                  "RepresentedCountry", "Country",
                                                  "RegisteredCountry", "Location", "Traits"}));
  EXPECT_EQ(city["City"], (Json{{"Names", {{"en", "Berlin"}}}, {"GeoNameID", 2950159}}));
  EXPECT_EQ(city["Subdivisions"][0]["IsoCode"], "BE");
  // A sub-record without data still carries its full set of keys: null for the name map, "" for
  // strings, 0 for numbers and false for flags.
  EXPECT_EQ(city["RepresentedCountry"], (Json{{"Names", nullptr},
                                              {"IsoCode", ""},
                                              {"Type", ""},
                                              {"GeoNameID", 0},
                                              {"IsInEuropeanUnion", false}}));
  EXPECT_EQ(city["Country"]["Names"]["de"], "Testlandia");
  EXPECT_EQ(city["Location"]["Latitude"], 52.5);
  EXPECT_EQ(Keys(city["Location"]), (std::vector<std::string>{"TimeZone", "Latitude", "Longitude",
                                                              "MetroCode", "AccuracyRadius"}));
  EXPECT_EQ(
      city["Traits"],
      (Json{{"IsAnonymousProxy", false}, {"IsAnycast", true}, {"IsSatelliteProvider", false}}));
  EXPECT_NE(Lookup("city.mmdb", "2a01:4f8::1", "location time_zone").find("Europe/Berlin"),
            std::string::npos);

  Json country = Query("country.mmdb", "81.2.69.1", "Country");
  EXPECT_EQ(Keys(country), (std::vector<std::string>{"Continent", "Country", "RegisteredCountry",
                                                     "RepresentedCountry", "Traits"}));
  EXPECT_EQ(country["Continent"]["Code"], "EU");
  EXPECT_EQ(country["RegisteredCountry"]["Names"], nullptr);
  EXPECT_EQ(Query("domain.mmdb", "81.2.69.1", "Domain"), (Json{{"Domain", "example.com"}}));
  EXPECT_EQ(Query("conn.mmdb", "81.2.69.1", "ConnectionType"),
            (Json{{"ConnectionType", "Cable/DSL"}}));
  EXPECT_EQ(Query("anon.mmdb", "81.2.69.1", "AnonymousIP"), (Json{{"IsAnonymous", true},
                                                                  {"IsAnonymousVPN", true},
                                                                  {"IsHostingProvider", false},
                                                                  {"IsPublicProxy", false},
                                                                  {"IsResidentialProxy", false},
                                                                  {"IsTorExitNode", true}}));
  Json ent = Query("enterprise.mmdb", "81.2.69.1", "Enterprise");
  // Enterprise has the same nine sections as City but in another order: Continent comes before
  // City, and Location is last instead of before Traits.
  EXPECT_EQ(Keys(ent), (std::vector<std::string>{"Continent", "City", "Postal", "Subdivisions",
                                                 "RepresentedCountry", "Country",
                                                 "RegisteredCountry", "Traits", "Location"}));
  EXPECT_EQ(ent["City"]["Confidence"], 80);
  EXPECT_EQ(ent["Country"]["Confidence"], 99);
  // An absent list is null, not an empty array.
  EXPECT_EQ(ent["Subdivisions"], nullptr);
  EXPECT_EQ(ent["Traits"]["ISP"], "Example ISP");
  EXPECT_EQ(ent["Traits"]["StaticIPScore"], 1.5);
  EXPECT_EQ(Keys(ent["Traits"]).size(), 14u);
  // The enterprise database answers the city layout too; an address it does not hold gives
  // the empty record.
  EXPECT_EQ(Query("enterprise.mmdb", "81.2.69.1", "City")["City"]["GeoNameID"], 2950159);
  // An address without a record is a successful query with default values, not an error; Query
  // would report a false flag.
  EXPECT_EQ(Query("asn.mmdb", "10.0.0.1", "ASN"),
            (Json{{"AutonomousSystemOrganization", ""}, {"AutonomousSystemNumber", 0}}));
}

TEST_F(MmdbTest, ReferencesErrorsAndSharedReaders) {
  std::string abs = dir_ / "asn.mmdb";
  // Both arguments are bad here, the file being unopened and the address malformed. The address
  // error wins, so the address is checked before the database is looked up.
  EXPECT_EQ(Flag("QueryMMDB", "[\"nope.mmdb\", \"not-an-ip\", \"ASN\"]"),
            "false:Invalid IP address");
  EXPECT_EQ(Flag("QueryMMDB", "[\"asn.mmdb\", \"1.2.3.4\", \"ASN\"]"),
            "false:Database not open: asn.mmdb");
  EXPECT_EQ(Flag("OpenMMDB", "[\"asn.mmdb\", \"a\"]"), "true:Success");
  EXPECT_EQ(Flag("OpenMMDB", Json::array({abs, "b"}).dump()), "true:Success");  // same entry
  // Layout names are case-sensitive: "asn" is refused although "ASN" is valid.
  EXPECT_EQ(Flag("QueryMMDB", "[\"asn.mmdb\", \"1.2.3.4\", \"asn\"]"),
            "false:Unsupported query type: asn");
  EXPECT_EQ(Flag("QueryMMDB", "[\"asn.mmdb\", \"1.2.3.4\", \"City\"]"),
            "false:mmdb: the City query does not support the GeoLite2-ASN database");
  // Closing with a name that never opened the file is an error and leaves the references of "a"
  // and "b" in place.
  EXPECT_EQ(Flag("CloseMMDB", "[\"asn.mmdb\", \"stranger\"]"),
            "false:Reference not found for: stranger");
  EXPECT_EQ(Flag("CloseMMDB", "[\"asn.mmdb\", \"a\"]"), "true:Success");
  // "a" is gone but "b" still holds the file, so it must remain readable.
  EXPECT_EQ(Call("QueryMMDB", "[\"asn.mmdb\", \"81.2.69.1\", \"ASN\"]")["flag"], true);
  // Closing through the absolute path drops the reference that was also taken through it, and
  // being the last one it closes the entry for the relative name too.
  EXPECT_EQ(Flag("CloseMMDB", Json::array({abs, "b"}).dump()), "true:Success");
  EXPECT_EQ(Flag("QueryMMDB", "[\"asn.mmdb\", \"81.2.69.1\", \"ASN\"]"),
            "false:Database not open: asn.mmdb");
  EXPECT_EQ(Flag("CloseMMDB", "[\"asn.mmdb\", \"b\"]"), "false:Database not open: asn.mmdb");
  Put("junk.mmdb", "this is not a database");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The rest of the message is left unpinned.
  EXPECT_EQ(Flag("OpenMMDB", "[\"junk.mmdb\", \"a\"]").rfind("false:Failed to open mmdb: ", 0), 0u);
  EXPECT_EQ(
      Flag("OpenMMDB", "[\"missing.mmdb\", \"a\"]").rfind("false:Failed to open mmdb: open ", 0),
      0u);
}

}  // namespace
}  // namespace torvane::app::bridge::mmdb_test

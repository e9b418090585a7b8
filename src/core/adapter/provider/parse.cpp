/*
 * Builds a proxy provider from one configuration entry. The entry is decoded into
 * ProxyProviderSchema, whose nested health check block feeds NewHealthCheck while the other fields
 * feed the content parser and, for types other than "inline", a vehicle that supplies the content.
 * The first step that fails returns its error and ends the work. The health check is created with
 * an empty list, which the provider factories fill when there is a payload, and its periodic loop
 * waits for the provider's Initial.
 */
#include "core/adapter/provider/parse.h"

#include <map>
#include <vector>

#include "core/adapter/provider/provider.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/utils/ranges.h"
#include "core/component/resource/vehicle.h"

namespace torvane::adapter::provider {

const Error ErrUnsupportVehicleType = Error::Sentinel("unsupport vehicle type");

namespace {

// In seconds, for a health check that is enabled with its interval missing or 0.
constexpr int64_t kDefaultHealthCheckInterval = 300;
constexpr Duration kDownloadTimeout = std::chrono::seconds(20);

// "enable" is the one key here without omitempty, and a block that leaves it out is refused as
// having unset fields. The initial values are what remains when an optional key is missing.
struct HealthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  // Lazy unless the entry says otherwise, so ticks are skipped while the provider is not in use.
  bool Lazy = true;
  std::string ExpectedStatus;
  static const structure::RecordInfo& Fields() {
    using S = HealthCheckSchema;
    // Built on the first call and shared afterwards. A member without a row here is not filled
    // from the entry.
    static const structure::RecordInfo info{
        structure::Field<&S::Enable>("Enable", R"(provider:"enable")"),
        structure::Field<&S::URL>("URL", R"(provider:"url,omitempty")"),
        structure::Field<&S::Interval>("Interval", R"(provider:"interval,omitempty")"),
        structure::Field<&S::TestTimeout>("TestTimeout", R"(provider:"timeout,omitempty")"),
        structure::Field<&S::Lazy>("Lazy", R"(provider:"lazy,omitempty")"),
        structure::Field<&S::ExpectedStatus>("ExpectedStatus",
                                             R"(provider:"expected-status,omitempty")"),
    };
    return info;
  }
};

// "type" is the required key, and the others may be left out. Without a "health-check" block the
// nested schema keeps its defaults, so the check is disabled.
struct ProxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  // Kept as raw nodes because the provider factories write them back to YAML text for the content
  // parser.
  std::vector<yaml::Node> Payload;
  std::string AgeSecretKey;
  HealthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  static const structure::RecordInfo& Fields() {
    using S = ProxyProviderSchema;
    static const structure::RecordInfo info{
        structure::Field<&S::Type>("Type", R"(provider:"type")"),
        structure::Field<&S::Path>("Path", R"(provider:"path,omitempty")"),
        structure::Field<&S::URL>("URL", R"(provider:"url,omitempty")"),
        structure::Field<&S::Proxy>("Proxy", R"(provider:"proxy,omitempty")"),
        structure::Field<&S::Interval>("Interval", R"(provider:"interval,omitempty")"),
        structure::Field<&S::Filter>("Filter", R"(provider:"filter,omitempty")"),
        structure::Field<&S::ExcludeFilter>("ExcludeFilter",
                                            R"(provider:"exclude-filter,omitempty")"),
        structure::Field<&S::ExcludeType>("ExcludeType", R"(provider:"exclude-type,omitempty")"),
        structure::Field<&S::DialerProxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
        structure::Field<&S::SizeLimit>("SizeLimit", R"(provider:"size-limit,omitempty")"),
        structure::Field<&S::Payload>("Payload", R"(provider:"payload,omitempty")"),
        structure::Field<&S::AgeSecretKey>("AgeSecretKey",
                                           R"(provider:"age-secret-key,omitempty")"),
        structure::Field<&S::HealthCheck>("HealthCheck", R"(provider:"health-check,omitempty")"),
        structure::Field<&S::Override>("Override", R"(provider:"override,omitempty")"),
        structure::Field<&S::Header>("Header", R"(provider:"header,omitempty")"),
    };
    return info;
  }
};

}  // namespace

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const yaml::Node& mapping,
                                                                proxydialer::TunnelLinkPtr tunnel) {
  // Shared by all calls, so the options are set up once.
  static const auto decoder = structure::NewDecoder({.TagKey = "provider", .LenientTypes = true});
  ProxyProviderSchema schema;
  if (Error err = decoder.Decode(mapping, &schema)) return err;

  // Parsed even when the health check is disabled, so a malformed range rejects the entry either
  // way.
  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected.ok()) return expected.error();
  // Stays 0 when the check is disabled, which means no loop, though the URL is still passed on and
  // can be tested on request. When enabled, 0 becomes 300 and 60 stays 60.
  int64_t interval = 0;
  if (schema.HealthCheck.Enable)
    interval = schema.HealthCheck.Interval == 0 ? kDefaultHealthCheckInterval
                                                : schema.HealthCheck.Interval;
  // Negative numbers are raised to 0 before the cast, because -1 would otherwise turn into 2^64 -
  // 1. A timeout of 0 then selects the 5000 ms default, and an interval of -5 ends up as no loop.
  auto hc = NewHealthCheck(
      {}, schema.HealthCheck.URL,
      static_cast<uint64_t>(std::max<int64_t>(schema.HealthCheck.TestTimeout, 0)),
      static_cast<uint64_t>(std::max<int64_t>(interval, 0)), schema.HealthCheck.Lazy, *expected);

  // Made before the type is looked at, since both kinds of provider need it; a bad filter is
  // therefore reported ahead of an unsupported type.
  auto parser = NewProxiesParser(ProxiesParserOption{
      .ProviderName = name,
      .Tunnel = std::move(tunnel),
      .Filter = schema.Filter,
      .ExcludeFilter = schema.ExcludeFilter,
      .ExcludeType = schema.ExcludeType,
      .DialerProxy = schema.DialerProxy,
      .Override = schema.Override,
      .AgeSecretKey = schema.AgeSecretKey,
  });
  if (!parser.ok()) return parser.error();

  // Handled before the vehicle is made, because an inline entry has its whole content in the
  // payload. Its "url", "path" and "interval" are not used.
  if (schema.Type == "inline") {
    auto pd = NewInlineProvider(name, schema.Payload, *parser, hc);
    if (!pd.ok()) return pd.error();
    return constant::provider::ProxyProviderPtr(*pd);
  }
  auto vehicle = component::resource::NewProviderVehicle(
      {schema.Type, schema.Path, schema.URL, schema.Proxy, schema.Header, schema.SizeLimit},
      "proxies", kDownloadTimeout);
  if (!vehicle.ok()) return vehicle.error();
  // A null vehicle without an error stands for an unknown type. Wrapping the sentinel with %w lets
  // callers recognise it through Is.
  if (!*vehicle) return Errorf("%w: %s", ErrUnsupportVehicleType, schema.Type);
  // This interval is the entry's own, in seconds, and is separate from the health check's.
  auto pd = NewProxySetProvider(name, std::chrono::seconds(std::max<int64_t>(schema.Interval, 0)),
                                schema.Payload, *parser, std::move(vehicle).value(), hc);
  if (!pd.ok()) return pd.error();
  return constant::provider::ProxyProviderPtr(*pd);
}

}  // namespace torvane::adapter::provider

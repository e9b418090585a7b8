/*
 * Builds rule-set providers from configuration mappings and keeps their rules current.
 * ParseRuleProvider decodes a mapping and returns either an inline provider or one whose vehicle
 * NewRuleSetProvider couples to a fetcher. The fetcher gets two callbacks: one parses content into
 * a fresh strategy, the other installs that strategy and tells the tunnel. Readers load the
 * strategy pointer once per call, so a refresh does not disturb a match in progress. The archive
 * functions at the end supply content from a bundle entry when the configuration names one.
 */
#include "core/rules/provider/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <strings.h>

#include <map>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/callback.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/provider/rule_set.h"

namespace torvane::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

namespace {

constexpr Duration kDownloadTimeout = std::chrono::seconds(20);

// An inline provider keeps its update time as a plain integer so that it fits a
// std::atomic<int64_t>; 1.5 seconds after the epoch becomes 1500000000.
int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The cast back drops what the clock cannot hold: with microsecond ticks, 1999 ns comes back as 1
// µs.
WallTime FromNanos(int64_t n) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(n)));
}

struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  // The tag key "provider" must equal the TagKey given to NewDecoder in ParseRuleProvider. The
  // table is a local static, built on first use, so the returned reference stays valid.
  static const structure::RecordInfo& Fields() {
    using S = RuleProviderSchema;
    static const structure::RecordInfo info{
        structure::Field<&S::Type>("Type", R"(provider:"type")"),
        structure::Field<&S::Behavior>("Behavior", R"(provider:"behavior")"),
        structure::Field<&S::Path>("Path", R"(provider:"path,omitempty")"),
        structure::Field<&S::URL>("URL", R"(provider:"url,omitempty")"),
        structure::Field<&S::Proxy>("Proxy", R"(provider:"proxy,omitempty")"),
        structure::Field<&S::Format>("Format", R"(provider:"format,omitempty")"),
        structure::Field<&S::Interval>("Interval", R"(provider:"interval,omitempty")"),
        structure::Field<&S::SizeLimit>("SizeLimit", R"(provider:"size-limit,omitempty")"),
        structure::Field<&S::Payload>("Payload", R"(provider:"payload,omitempty")"),
        structure::Field<&S::Header>("Header", R"(provider:"header,omitempty")"),
        structure::Field<&S::PathInBundle>("PathInBundle",
                                           R"(provider:"path-in-bundle,omitempty")"),
    };
    return info;
  }
};

// The format is a parameter because the base interface does not carry one: rule-set providers pass
// theirs, inline ones an empty string.
Json BaseJson(const constant::provider::RuleProvider& p, std::string_view format,
              WallTime updated) {
  Json j = Json::object();
  j["behavior"] = std::string(p.Behavior().String());
  j["format"] = std::string(format);
  j["name"] = p.Name();
  j["ruleCount"] = p.Count();
  j["type"] = std::string(p.Type().String());
  j["vehicleType"] = std::string(p.VehicleType().String());
  j["updatedAt"] = FormatRFC3339Nano(updated);
  return j;
}

}  // namespace

// The local shared_ptr keeps the strategy alive if Install replaces it during the call. It is null
// when NewStrategy gave none for the behaviour, and the count is then 0.
int64_t BaseRuleProvider::Count() const {
  auto s = strategy_.Load();
  return s ? s->Count() : 0;
}

bool BaseRuleProvider::Match(constant::Metadata& metadata,
                             const constant::RuleMatchHelper& helper) {
  auto s = strategy_.Load();
  return s && s->Match(metadata, helper);
}

std::any BaseRuleProvider::Strategy() const { return strategy_.Load(); }

// The pointer is still null if construction of the fetcher throws inside NewRuleSetProvider.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) fetcher_->Close();
}

Error RuleSetProvider::Initial() {
  // Whatever the load gives (or throws), whoever waits for it is let go.
  struct Settle {
    RuleSetProvider& p;
    ~Settle() {
      {
        // Setting the flag under the mutex prevents a lost wakeup: a waiter that has just seen
        // false is already waiting by the time the lock is obtained here, so the notification
        // reaches it.
        std::lock_guard lk(p.init_mu_);
        p.initialized_.store(true, std::memory_order_release);
      }
      p.init_cv_.notify_all();
    }
  } settle{*this};
  // The loaded strategy is not taken from this result; it reaches Install through the fetcher's
  // on_update callback.
  auto r = fetcher_->Initial();
  return r.ok() ? Error() : r.error();
}

// The first check avoids the lock once loaded. True means that Initial has ended, not that it
// succeeded; false means that the deadline came first.
bool RuleSetProvider::WaitInitialized(TimePoint deadline) const {
  if (Initialized()) return true;
  std::unique_lock lk(init_mu_);
  return init_cv_.wait_until(lk, deadline, [this] { return Initialized(); });
}

// Leaves initialized_ alone, so an Update without an Initial does not release waiters.
Error RuleSetProvider::Update() {
  auto r = fetcher_->Update();
  return r.ok() ? Error() : r.error();
}

Json RuleSetProvider::MarshalJSON() const {
  return BaseJson(*this, format_.String(), fetcher_->UpdatedAt());
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, RuleBehavior behavior, RuleFormat format, Duration interval,
    constant::provider::VehiclePtr vehicle, BundleOpener bundle, common::ParseRuleFunc parse,
    const std::vector<std::string>& payload, component::resource::FetchClockPtr clock) {
  // Payload rules answer matches until the first successful load, which replaces them whole
  // instead of adding to them.
  RuleStrategyPtr first = NewStrategy(behavior, parse);
  if (first && !payload.empty()) RulesParseInline(*first, payload);
  // The constructor is private and reachable through friendship, which std::make_shared does not
  // share, hence the plain new.
  std::shared_ptr<RuleSetProvider> p(new RuleSetProvider(behavior, format, first));
  // The provider owns the fetcher, which holds on_update. A strong pointer in that callback would
  // form a cycle, and the destructor that closes the fetcher would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto parser = [behavior, format,
                 parse](std::span<const uint8_t> content) -> Result<RuleStrategyPtr> {
    // Parsing fills a strategy of its own; on failure it is dropped with whatever it had gathered,
    // and the installed one is untouched.
    RuleStrategyPtr s = NewStrategy(behavior, parse);
    if (!s) return Errorf("unsupported behavior type: %s", behavior.String());
    if (Error e = RulesParse(content, *s, format)) return e;
    return s;
  };
  auto on_update = [weak](const RuleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self || !s) return;
    // Installed before the event is emitted, so a listener that queries the provider sees the new
    // rules.
    self->Install(s);
    if (auto tunnel = GetTunnel())
      tunnel->RuleUpdateCallback().Emit(constant::provider::RuleProviderPtr(self));
  };
  // The fetcher can be made only once the provider exists, since on_update needs the weak pointer.
  // Name, VehicleType and the other forwarding methods dereference fetcher_ and need this
  // assignment first.
  p->fetcher_ = component::resource::Fetcher<RuleStrategyPtr>::New(
      std::move(name), interval, std::move(vehicle), std::move(bundle), parser, on_update,
      std::move(clock));
  return p;
}

InlineRuleProvider::InlineRuleProvider(std::string name, RuleBehavior behavior,
                                       std::vector<std::string> payload,
                                       const common::ParseRuleFunc& parse)
    : BaseRuleProvider(behavior, nullptr),
      name_(std::move(name)),
      payload_(std::move(payload)),
      updated_at_(Nanos(std::chrono::system_clock::now())) {
  RuleStrategyPtr s = NewStrategy(behavior, parse);
  if (s) RulesParseInline(*s, payload_);
  Install(std::move(s));
}

// The rules cannot change after construction, so nothing is reparsed and no tunnel event is
// emitted.
Error InlineRuleProvider::Update() {
  updated_at_.store(Nanos(std::chrono::system_clock::now()));
  return Error();
}

Json InlineRuleProvider::MarshalJSON() const {
  Json j = BaseJson(*this, "", FromNanos(updated_at_.load()));
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const yaml::Node& mapping,
                                                              const common::ParseRuleFunc& parse,
                                                              const BundleOpenerMaker& maker) {
  static const auto decoder = structure::NewDecoder({.TagKey = "provider", .LenientTypes = true});
  RuleProviderSchema schema;
  if (Error err = decoder.Decode(mapping, &schema)) return err;
  // Behaviour and format are checked before the type, so an inline provider with an unknown format
  // is refused too.
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior.ok()) return behavior.error();
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format.ok()) return format.error();

  if (schema.Type == "inline")
    return constant::provider::RuleProviderPtr(
        std::make_shared<InlineRuleProvider>(name, *behavior, schema.Payload, parse));
  auto vehicle = component::resource::NewProviderVehicle(
      {schema.Type, schema.Path, schema.URL, schema.Proxy, schema.Header, schema.SizeLimit},
      "rules", kDownloadTimeout);
  if (!vehicle.ok()) return vehicle.error();
  // An ok result may still hold a null vehicle, which stands for an unknown type such as "ftp";
  // both checks are needed.
  if (!*vehicle) return Errorf("unsupported vehicle type: %s", schema.Type);
  // Calling an empty std::function would throw, so a missing maker gives an empty opener.
  BundleOpener opener = maker ? maker(schema.PathInBundle) : BundleOpener();
  // The interval is configured in seconds, 0 when omitted. Nothing is loaded yet: the caller has
  // to run Initial.
  return constant::provider::RuleProviderPtr(
      NewRuleSetProvider(name, *behavior, *format, std::chrono::seconds(schema.Interval),
                         std::move(vehicle).value(), std::move(opener), parse, schema.Payload));
}

Result<component::resource::BundleContent> ReadArchiveEntry(const std::string& archive_path,
                                                            std::string_view entry) {
  return runtime::RunBlocking([&]() -> Result<component::resource::BundleContent> {
    // The deleter frees the reader on each of the return paths below.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return Errorf("open bundle file error: %w", Error::New("out of memory"));
    archive_read_support_format_7zip(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
      return Errorf("open bundle file error: %w",
                    Error::New(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                             : "cannot open"));
    archive_entry* e = nullptr;
    // Entries are scanned in archive order. The header pointer belongs to the reader, and leaving
    // the loop at the match makes archive_read_data deliver that entry's bytes.
    for (;;) {
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF)
        return Errorf("open path in bundle file error: %w",
                      Errorf("open %s: file does not exist", entry));
      // ARCHIVE_WARN still leaves a usable header, so the scan goes on.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return Errorf("open path in bundle file error: %w",
                      Error::New(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                               : "damaged archive"));
      const char* name = archive_entry_pathname(e);
      // Names are compared exactly: "./set.mrs" does not match "set.mrs". Directories and links
      // are passed over.
      if (name && entry == name && archive_entry_filetype(e) == AE_IFREG) break;
    }
    component::resource::BundleContent out;
    if (archive_entry_mtime_is_set(e))
      out.mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(archive_entry_mtime(e)) +
          std::chrono::nanoseconds(archive_entry_mtime_nsec(e))));
    uint8_t buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0)
        return Errorf(
            "read bundle entry %s: %s", entry,
            archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged archive");
      if (n == 0) break;
      // Checked before appending, so the buffer never outgrows the limit; content of exactly
      // kMaxContentBytes is accepted.
      if (static_cast<int64_t>(out.data.size()) + n > component::resource::kMaxContentBytes)
        return Errorf("read bundle entry %s: larger than %d bytes", entry,
                      component::resource::kMaxContentBytes);
      out.data.insert(out.data.end(), buf, buf + n);
    }
    return out;
  });
}

BundleOpener MakeBundleFile(std::string_view path_in_bundle) {
  if (path_in_bundle.empty()) return nullptr;
  // The name is copied because the opener may outlive the view. The archive path is asked for at
  // each call, so a home folder set later is honoured.
  return [entry = std::string(path_in_bundle)]() -> Result<component::resource::BundleContent> {
    const std::string archive = constant::Path().BundleJWN();
    if (archive.empty())
      return Errorf("open bundle file error: %w", Error::New("home folder cannot be listed"));
    return ReadArchiveEntry(archive, entry);
  };
}

}  // namespace torvane::rules::provider

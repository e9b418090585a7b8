#pragma once
// The sniffer dispatcher: decides for each new TCP connection and UDP session whether to look
// for the host name in the client's first bytes, runs the sniffers that cover the destination
// port, and puts the name it finds into the metadata (as the sniffed host, and as the host that
// rules and the dial use when the kind overrides the destination). Destinations whose sniffing
// keeps failing are left alone for a while.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/containers/lru/lru.h"
#include "core/common/utils/ranges.h"
#include "core/constant/matcher.h"
#include "core/constant/sniffer/settings.h"
#include "core/constant/sniffer/sniffer.h"
#include "core/tunnel/hooks.h"

namespace torvane::sniffer {

// How long the dispatcher waits for a client's first bytes.
inline constexpr Duration kPeekWait = std::chrono::seconds(1);
// Failures counted toward one destination before it is skipped.
inline constexpr uint8_t kMaxFailures = 6;
// Destinations the failure list remembers, and for how long after their last failure.
inline constexpr int64_t kFailureListSize = 128;
inline constexpr int64_t kFailureListAge = 600;

using constant::sniffer::Config;
using constant::sniffer::KindConfig;

struct DispatcherResult;

class Dispatcher final : public tunnel::SnifferDispatcher,
                         public std::enable_shared_from_this<Dispatcher> {
 public:
  // An empty dispatcher: not enabled, no sniffers.
  Dispatcher();

  bool Enable() const override { return enable_; }
  bool TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata) override;
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender) override;

  // The failure count of a destination ("203.0.113.5:443"), for tests.
  uint8_t Failures(const std::string& key);

 private:
  friend DispatcherResult NewDispatcher(const Config& config);

  struct Entry {
    constant::sniffer::SnifferPtr sniffer;
    bool overrideDest = false;
  };

  bool ShouldOverride(const constant::Metadata& metadata) const;
  bool Forced(const std::string& host) const;
  // The name from the first sniffer that finds one. counted tells whether a failure was
  // already counted for key (a client that sent nothing).
  Result<std::string> SniffDomain(net::BufferedConn& conn, const constant::Metadata& metadata,
                                  const std::string& key, bool& counted);
  void CacheSniffFailed(const std::string& key);
  bool DomainCanReplace(const std::string& host) const;
  // Applies a found name: the accepted one becomes the sniffed host (and the host when
  // overriding), a refused one is logged.
  void Apply(constant::Metadata& metadata, const std::string& host, bool overrideDest) const;

  bool enable_ = false;
  std::vector<Entry> sniffers_;  // in kind order
  std::vector<constant::DomainMatcherPtr> forceDomain_;
  std::vector<constant::IpMatcherPtr> skipSrcAddress_;
  std::vector<constant::IpMatcherPtr> skipDstAddress_;
  std::vector<constant::DomainMatcherPtr> skipDomain_;
  lru::LruCache<std::string, uint8_t> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// A dispatcher for the configuration. An unknown kind logs "Sniffer name[%s] is error" and
// gives an empty dispatcher with ErrUnsupported (the caller installs it all the same).
struct DispatcherResult {
  DispatcherPtr dispatcher;
  Error err;
};
DispatcherResult NewDispatcher(const Config& config);

// Whether host is a usable DNS name: letters, digits, "-" and "_" in labels of 1 to 63 bytes
// that neither begin nor end with "-", at most 253 bytes (254 with a final dot), not ".".
bool IsDomainName(std::string_view host);

}  // namespace torvane::sniffer

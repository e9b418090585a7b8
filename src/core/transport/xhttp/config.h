#pragma once
// The settings record that the XHTTP client, its reuse manager and the server share, with every
// rule both ends must agree on: option defaults and ranges, how "auto" resolves, where the
// session id, the sequence number, the padding and (for packet uploads) the payload travel in a
// request, and the cross-origin headers of the server's replies. A Config is built once and
// only read afterwards, from any number of tasks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/http/server/http.h"
#include "core/common/runtime/error.h"

namespace torvane::transport::xhttp {

// An integer range "a" or "a-b" with 0 <= Min <= Max.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // Min when both ends agree, else a uniform draw from [Min, Max].
  int64_t Rand() const;
};

// Parses text ("a" or "a-b", white space allowed around the parts); a blank text parses def.
// "invalid range: %s" for a wrong shape or order, the integer reader's error for a bad number.
Result<Range> ParseRange(std::string_view text, std::string_view def);

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

struct ManagerRanges {
  Range MaxConcurrency, MaxConnections;
};
struct EntryRanges {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
// An absent record gives zero ranges.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* reuse);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* reuse);

// What shapes the requests (host, path, mode, headers, padding, where the session id, the
// sequence number and the payload travel, the size and pace of packet uploads): the settings a
// client's configuration names, and that the server must read alike.
struct RequestConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
};

struct Config : RequestConfig {
  // The server's own.
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  // The client's: how it reuses connections, and the settings of a separate download side.
  std::optional<ReuseConfig> ReuseSettings;
  std::shared_ptr<const Config> DownloadConfig;

  std::string NormalizedMode() const;
  // "auto" becomes "packet-up" without REALITY, else "stream-up" with download settings and
  // "stream-one" without.
  std::string EffectiveMode(bool reality) const;
  // Begins and ends with "/".
  std::string NormalizedPath() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;
  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;
};

// Refuses an uplink data placement that no side can carry ("invalid uplink-data-placement: %s"):
// such a setting would have the payload of every packet upload dropped.
Error CheckUplinkDataPlacement(const Config& cfg);

// ---- padding ----

struct XPaddingPlacement {
  std::string Placement;  // "queryInHeader", "header", "query", "cookie"
  std::string Key;
  std::string Header;
  std::string RawURL;
};
struct XPaddingConfig {
  int64_t Length = 0;
  XPaddingPlacement Placement;
  std::string Method;  // "repeat-x" or "tokenish"
};

// The size in bytes of text under the static HPACK Huffman code (letters and digits only are
// expected; other bytes count 8 bits).
size_t HuffmanLength(std::string_view text);
std::string GenerateTokenishPaddingBase62(int64_t n);
std::string GeneratePadding(std::string_view method, int64_t n);
bool IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method,
                    const Config* cfg = nullptr);

// ---- requests as the client builds them ----

struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;
  std::string path;                          // encoded path
  std::map<std::string, std::string> query;  // decoded; written sorted, form-encoded
  httpserver::Headers header;
  std::vector<std::pair<std::string, std::string>> cookies;
  bool has_body = false;
  std::string body;  // a packet upload's payload; streamed bodies are handled by the client

  // The URL without query ("https://host/path").
  std::string BaseURL() const;
  // path?query as sent on the request line.
  std::string Target() const;
  std::string CookieHeader() const;
};

// Form encoding of a query component (space as "+").
std::string QueryEscape(std::string_view s);
std::string EncodeQuery(const std::map<std::string, std::string>& q);
std::string CanonicalKey(std::string_view key);

// The headers every request of the client starts from: the configured ones with the browser
// preset their User-Agent picks applied for a script ("fetch") request.
httpserver::Headers GetRequestHeader(const Config& cfg);
void ApplyMetaToRequest(const Config& cfg, ClientRequest& req, std::string_view session_id,
                        std::string_view seq);
Error FillStreamRequest(const Config& cfg, ClientRequest& req, std::string_view session_id);
Error FillPacketRequest(const Config& cfg, ClientRequest& req, std::string_view session_id,
                        std::string_view seq, std::string payload);
void ApplyXPaddingToRequest(ClientRequest& req, const XPaddingConfig& pad);

// ---- requests as the server sees them ----

struct ServerRequest {
  std::string method;
  std::string path;       // encoded path, without the query
  std::string raw_query;  // after '?'
  std::string host;
  httpserver::Headers header;
  std::string remote_addr;  // "host:port"

  std::string Query(std::string_view key) const;    // first value, decoded; "" when absent
  std::string Cookie(std::string_view name) const;  // first cookie of the name; "" when absent
  bool HasCookie(std::string_view name) const;
};

struct Meta {
  std::string session_id, seq;
};
Meta ExtractMetaFromRequest(const Config& cfg, const ServerRequest& req, std::string_view prefix);
// The padding and where it was found.
std::pair<std::string, std::string> ExtractXPaddingFromRequest(const Config& cfg,
                                                               const ServerRequest& req,
                                                               bool obfs_mode);
// The cross-origin headers of a reply.
void WriteResponseHeader(const Config& cfg, httpserver::Headers& out, const ServerRequest& req);
void ApplyXPaddingToResponse(httpserver::Headers& out, const XPaddingConfig& pad);

}  // namespace torvane::transport::xhttp

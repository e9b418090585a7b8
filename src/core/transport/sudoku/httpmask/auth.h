#pragma once
// Authorisation of HTTP tunnel requests: a short signed token (time | HMAC-SHA256 truncated to
// 16 bytes over mode, method, path and time) that the client puts on every tunnel request
// ("Authorization: Bearer" and the "auth" query parameter) and the server checks in constant
// time, so that it can tell its own clients' requests from anybody else's. Also the bytes of
// the early handshake in a URL ("ed") and in the authorise answer, and the request-target
// parsing both ends share.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::sudoku::httpmask {

// The 24-byte label hashed in front of the key text into the token key.
extern const std::string_view kTunnelAuthLabel;

class TunnelAuth {
 public:
  // None when the key is empty after trimming; a skew of zero or less means 60 s.
  static std::shared_ptr<const TunnelAuth> New(std::string_view key, int64_t skew_seconds = 0);
  TunnelAuth(std::array<uint8_t, 32> key, int64_t skew) : key_(key), skew_(skew) {}

  // A token for the current (or given) Unix time: 32 characters of unpadded URL-safe base64.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    int64_t now_unix) const;
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method,
                               std::string_view path, int64_t ts) const;
  // Checks a header or query value ("Bearer " in any case, or the bare token).
  bool VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                   std::string_view path, int64_t now_unix) const;

 private:
  std::array<uint8_t, 32> key_;
  int64_t skew_;
};
using TunnelAuthPtr = std::shared_ptr<const TunnelAuth>;

int64_t UnixNow();

// Without a configured key every value passes.
bool VerifyTunnelAuth(const TunnelAuthPtr& auth, std::string_view value, std::string_view mode,
                      std::string_view method, std::string_view path, int64_t now_unix);

// Base64 of both alphabets, with or without padding. Decoding is strict about the alphabet and
// the padding; bits left over in the last character are ignored.
std::string EncodeBase64(std::span<const uint8_t> b, bool url, bool pad);
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, bool url, bool pad);

// A request target in origin form ("/path?query") or absolute form ("http://host/path"): the
// decoded path and the decoded query values in arrival order per name.
struct RequestURI {
  std::string path;
  std::string raw_query;
  std::multimap<std::string, std::string> query;
  // The first value of name, or "".
  std::string First(std::string_view name) const;
  bool Has(std::string_view name) const;
};
Result<RequestURI> ParseRequestURI(std::string_view target);
// A query with its parameters sorted by name (percent-encoded).
std::string EncodeQuery(const std::multimap<std::string, std::string>& query);

// The early bytes of a URL: "ed" set to the payload in unpadded URL-safe base64 (an empty
// payload leaves the URL unchanged).
Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> ParseEarlyDataQuery(const RequestURI& u);

struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> early_payload;
};
// The body of the authorise answer: "token=" and the session token, and an optional line
// "ed=" with the server's early bytes.
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

}  // namespace torvane::transport::sudoku::httpmask

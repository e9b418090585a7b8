#pragma once
// The base64 forms that share links use. Every decoder skips carriage returns and line feeds
// (subscriptions are often wrapped at 76 columns) and takes non-zero trailing bits.
#include <optional>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::convert {

enum class B64 { Std, URL };

// One decode in one alphabet, padded ("=" required to a multiple of 4) or raw (no "=").
std::optional<std::string> DecodeBase64(std::string_view in, B64 alphabet, bool padded);

// Raw standard, then padded standard; the content of a whole subscription or a VMess body.
Result<std::string> TryDecodeBase64Bytes(std::string_view in);

// By length: not a multiple of 4, raw standard then raw URL-safe; else padded standard then
// padded URL-safe. "invalid base64-encoded string" when both fail.
Result<std::string> TryDecodeBase64(std::string_view in);

// "+" to "-" and "/" to "_".
std::string URLSafe(std::string_view in);

}  // namespace torvane::convert

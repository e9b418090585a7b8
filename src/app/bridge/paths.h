#pragma once
// The page-path rule and the small text helpers the file, process and server methods share:
// lexical cleaning, byte ranges, standard Base64 and the GB18030 decoder.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// The running executable's path (from /proc/self/exe).
std::string ExecutablePath();

// Lexical cleaning of a '/' path: repeated separators collapse, "." segments go, ".." removes
// what precedes it (and stays at the start of a relative path; at the root it is dropped).
// The empty path cleans to ".".
std::string CleanPath(std::string path);

// The page-path rule: a relative path (backslashes count as separators) is joined to the
// executable's folder, the result is cleaned and written with '/' separators. It does not
// confine the path: ".." and absolute paths reach anywhere.
std::string ResolvePath(std::string_view path);

// An inclusive byte range of a file of `size` bytes ("", "S-E", "S-", "-N", with an optional
// "bytes=" prefix). An empty range is the whole file: 0 and size - 1.
Result<std::pair<int64_t, int64_t>> ParseByteRange(std::string_view range, int64_t size);

std::string Base64Encode(std::string_view bytes);
// Standard Base64 with padding; the error names the first offending byte offset.
Result<std::string> Base64Decode(std::string_view text);

// The bytes decoded from GB18030 into UTF-8; the empty text when they do not decode.
std::string DecodeGB18030(std::string_view bytes);

// Creates the folder and every missing ancestor with `mode`; an existing folder is success.
Error MakeDirAll(const std::string& path, unsigned mode);

}  // namespace torvane::app::bridge

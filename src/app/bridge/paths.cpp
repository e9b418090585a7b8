/*
 * Turns text handed over by other bridge methods into forms they can work with: cleaned paths,
 * byte ranges, Base64, UTF-8 from GB18030, and folders made on disk. ResolvePath takes its base
 * from Env().BasePath and leaves the lexical work to CleanPath; the other conversions stand alone.
 * No state is kept between calls. Failures come back as an Error, except in ExecutablePath and
 * DecodeGB18030, which answer with empty text.
 */
#include "app/bridge/paths.h"

#include <errno.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "app/bridge/app.h"

namespace torvane::app::bridge {

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the count it returns is what sets the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Keeps a stack of segments and joins what is left. The disk is not consulted, so a symbolic link
// before ".." is not followed. "/a/./b//../c" gives "/a/c", "../x/.." gives ".." and "a/.." gives
// ".".
std::string CleanPath(std::string path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The pass with i equal to the size yields an empty segment, so a trailing slash needs no case
  // of its own.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." that was kept cannot be cancelled by the next one: "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
    } else {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ResolvePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // Tested after the backslashes are turned, so "\tmp" counts as absolute. An empty path resolves
  // to the base folder itself.
  if (p.empty() || p[0] != '/') {
    std::string base = Env().BasePath;
    for (char& c : base)
      if (c == '\\') c = '/';
    p = base + "/" + p;
  }
  return CleanPath(std::move(p));
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A non-negative decimal integer of at most 63 bits (a leading '+' is accepted, as a decimal
// parser does).
bool ParseOffset(std::string_view s, int64_t& out) {
  // One sign at most is skipped; a lone "+" is then empty and refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v never wraps. With v at 922337203685477580 a following 7 is
    // accepted, as it gives exactly INT64_MAX, and an 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

// For a file of 100 bytes, "10-19" gives 10 and 19, "40-" gives 40 and 99, and "-30" gives 70 and
// 99.
Result<std::pair<int64_t, int64_t>> ParseByteRange(std::string_view range, int64_t size) {
  if (range.empty()) return std::pair<int64_t, int64_t>{0, size - 1};
  range = Trim(range);
  if (range.substr(0, 6) == "bytes=") range.remove_prefix(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return Error::New("invalid range format");
  std::string_view a = Trim(range.substr(0, dash));
  std::string_view b = Trim(range.substr(dash + 1));
  if (a.empty() && b.empty()) return Error::New("invalid range format");
  int64_t s = 0, e = 0;
  if (a.empty()) {
    if (!ParseOffset(b, e)) return Error::New("invalid range value");
    // A suffix longer than the file means all of it: "-500" of 100 bytes starts at 0.
    return std::pair<int64_t, int64_t>{e > size ? 0 : size - e, size - 1};
  }
  if (b.empty()) {
    if (!ParseOffset(a, s)) return Error::New("invalid range value");
    return std::pair<int64_t, int64_t>{s, size - 1};
  }
  if (!ParseOffset(a, s) || !ParseOffset(b, e)) return Error::New("invalid range value");
  // Must come before the end is cut to the file, so that the two errors stay apart. With 100
  // bytes, "20-10" fails here, while "150-200" becomes 150 to 99 and fails below.
  if (e < s) return Error::New("invalid range: start > end");
  if (e >= size) e = size - 1;
  if (s > e) return Error::New("invalid range: start exceeds file size");
  return std::pair<int64_t, int64_t>{s, e};
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes take 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One or two bytes are left over. "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Works in groups of four characters, and only the last group may be padded. Line breaks and
// spaces are refused like other foreign characters. "TWE=" gives "Ma"; "TQ=" fails at offset 3,
// where the second '=' should stand.
Result<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    int q[4];
    size_t have = 0;
    for (; have < 4 && i < in.size(); have++, i++) {
      if (in[i] == '=') break;
      q[have] = value(in[i]);
      if (q[have] < 0) return illegal(i);
    }
    if (have == 4) {
      uint32_t v = static_cast<uint32_t>(q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3]);
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 255);
      out += static_cast<char>(v & 255);
      continue;
    }
    // A short quantum: padding must complete it and end the text.
    if (have < 2) return illegal(i < in.size() ? i : in.size());
    size_t pads = 4 - have;
    for (size_t k = 0; k < pads; k++, i++)
      if (i >= in.size() || in[i] != '=') return illegal(i < in.size() ? i : in.size());
    // Text after complete padding is an error, so two encoded texts cannot simply be joined.
    if (i != in.size()) return illegal(i);
    uint32_t v = static_cast<uint32_t>(q[0] << 18 | q[1] << 12 | (have == 3 ? q[2] << 6 : 0));
    out += static_cast<char>(v >> 16);
    if (have == 3) out += static_cast<char>(v >> 8 & 255);
  }
  return out;
}

std::string DecodeGB18030(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  // UTF-8 needs at most four bytes for each input byte here, so a single iconv call has room for
  // the result.
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* op = out.data();
  size_t out_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &op, &out_left);
  iconv_close(cd);
  // A bad or cut-off sequence discards the whole text, not just the part after it.
  if (r == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - out_left);
  return out;
}

Error MakeDirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::New("mkdir " + path + ": not a directory");
  }
  // Parents are made first, by recursion: "/a/b/c" goes up through "/a/b" to "/a", where the slash
  // at position 0 ends the climb.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error e = MakeDirAll(path.substr(0, slash), mode);
    if (e) return e;
  }
  // EEXIST is accepted because another process may create the folder after the stat above, and
  // because the recursion for "a/b/" has already made "a/b".
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Error::Wrap("mkdir " + path + ": " + ErrnoError(errno).Text(), ErrnoError(errno));
  return {};
}

}  // namespace torvane::app::bridge

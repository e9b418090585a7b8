/*
 * Builds and parses the HTTP/1.1 request heads that can precede a connection's real bytes. On the
 * sending side a path, browser values and a request form are drawn at random, joined into one
 * string and written whole. On the receiving side HeadReader buffers the connection, so the first
 * bytes can be peeked at, and ConsumeHeader then takes the head line by line. Bytes read past the
 * head stay in the reader's buffer, so whoever goes on with the connection must take them from
 * there first. The path-root functions share one normal form, so joining and stripping agree.
 */
#include "core/transport/sudoku/httpmask/legacy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/utils/fastrand.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/codec.h"

namespace torvane::transport::sudoku::httpmask {

const std::vector<std::string_view> kPaths = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};

namespace {

const std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Mobile Safari/537.36",
};
const std::string_view kAccepts[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::string_view kLanguages[] = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::string_view kEncodings[] = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
const std::string_view kContentTypes[] = {"application/octet-stream", "application/x-protobuf",
                                          "application/json"};

// N comes from the array's type, so adding a table entry changes the odds without any other edit.
template <typename T, size_t N>
std::string_view Pick(const T (&list)[N]) {
  return list[utils::FastRandomN(N)];
}

// A host that does not split, or splits to an empty name such as ":443", is returned unchanged.
std::string TrimPortForHost(std::string_view host) {
  auto split = net::SplitHostPort(host);
  if (split.ok() && !split->first.empty()) return split->first;
  return std::string(host);
}

bool RootChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// The four draws are independent, so a language or encoding does not depend on the browser chosen.
// The views point at string literals and stay valid for the whole run.
BrowserHeaderValues PickBrowserHeaders() {
  BrowserHeaderValues v;
  v.user_agent = Pick(kUserAgents);
  v.accept = Pick(kAccepts);
  v.accept_language = Pick(kLanguages);
  v.accept_encoding = Pick(kEncodings);
  return v;
}

// Ends after a complete header line but without the empty line, so callers can add their own
// headers and must close the head themselves.
void AppendCommonHeaders(std::string& out, std::string_view host) {
  BrowserHeaderValues v = PickBrowserHeaders();
  out += "Host: ";
  out += host;
  out += "\r\nUser-Agent: ";
  out += v.user_agent;
  out += "\r\nAccept: ";
  out += v.accept;
  out += "\r\nAccept-Language: ";
  out += v.accept_language;
  out += "\r\nAccept-Encoding: ";
  out += v.accept_encoding;
  out += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

std::string RandomRequestHeader(std::string_view host, std::string_view path_root) {
  std::string path = JoinPathRoot(path_root, kPaths[utils::FastRandomN(kPaths.size())]);
  std::string_view ctype = Pick(kContentTypes);
  std::string out;
  out.reserve(1024);
  // Draws 2 to 9 of 0 to 9 give the POST form, about eight heads in ten; 0 and 1 give the upgrade
  // form.
  if (utils::FastRandomN(10) >= 2) {
    // Both ends are included: 4096 + 0 up to 4096 + 10481664 = 10485760. The number is drawn, not
    // measured from any data.
    uint64_t length = 4096 + utils::FastRandomN(10485760 - 4096 + 1);
    out += "POST " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(out, host);
    out += "Content-Type: ";
    out += ctype;
    out += "\r\nContent-Length: " + std::to_string(length);
    // The length line above is left without its CR LF, so each optional header starts with one and
    // the final append closes the last line and the head.
    if (utils::FastRandomN(2) == 0) out += "\r\nX-Requested-With: XMLHttpRequest";
    if (utils::FastRandomN(3) == 0) out += "\r\nReferer: https://" + TrimPortForHost(host) + "/";
    out += "\r\n\r\n";
  } else {
    uint8_t raw[16];
    for (auto& b : raw) b = static_cast<uint8_t>(utils::FastRandom64());
    // 16 bytes encode to 24 base64 characters plus the NUL that EVP_EncodeBlock writes, 25 in all,
    // which fits in 32.
    char key[32] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), raw, 16);
    out += "GET " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(out, host);
    out += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    out += "Sec-WebSocket-Key: ";
    out += key;
    out += "\r\nOrigin: https://" + TrimPortForHost(host) + "\r\n\r\n";
  }
  return out;
}

Error WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                           std::string_view path_root) {
  std::string h = RandomRequestHeader(host, path_root);
  return WriteFull(w, {reinterpret_cast<const uint8_t*>(h.data()), h.size()});
}

// Looser than ConsumeHeader, since only a prefix is seen: "POSTX" passes here but is refused
// there.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b) {
  if (b.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

Error HeadReader::Fill() {
  // Moving the unread bytes to the front makes room at the end, but it also invalidates any span
  // returned by an earlier Peek.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return Error::New("bufio: buffer full");
  auto got = c_.Read({buf_.data() + w_, buf_.size() - w_});
  w_ += got.n;
  // Bytes win over an error that came with them; the next call reads again. No bytes and no error
  // counts as end of stream.
  if (got.n > 0) return {};
  return got.err ? got.err : errors::EOF_;
}

// A request above the buffer size is cut to it, so with 4096 bytes Peek(5000) can return 4096 and
// no error.
std::pair<std::span<const uint8_t>, Error> HeadReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  Error err;
  while (w_ - r_ < n) {
    if ((err = Fill())) break;
  }
  return {{buf_.data() + r_, std::min(n, w_ - r_)}, err};
}

std::pair<std::vector<uint8_t>, Error> HeadReader::ReadLine() {
  std::vector<uint8_t> line;
  size_t scanned = 0;
  for (;;) {
    auto* begin = buf_.data() + r_;
    auto* end = buf_.data() + w_;
    auto* lf = std::find(begin + scanned, end, '\n');
    if (lf != end) {
      line.assign(begin, lf + 1);
      r_ += line.size();
      return {line, {}};
    }
    // Skips bytes already searched. The offset is relative to r_, so it still holds after Fill
    // moves the data.
    scanned = w_ - r_;
    // Only a full buffer that starts at 0 is hopeless; with r_ above 0, Fill can still gain room
    // by moving the bytes.
    if (r_ == 0 && w_ == buf_.size()) {
      line.assign(begin, end);
      r_ = w_ = 0;
      return {line, Error::New("bufio: buffer full")};
    }
    if (Error e = Fill()) {
      line.assign(buf_.data() + r_, buf_.data() + w_);
      r_ = w_ = 0;
      return {line, e};
    }
  }
}

std::vector<uint8_t> HeadReader::Drain() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(r_),
                           buf_.begin() + static_cast<ptrdiff_t>(w_));
  r_ = w_ = 0;
  return out;
}

// Buffered bytes go first and without touching the connection, which keeps the stream in order and
// avoids waiting for new data.
std::pair<std::vector<uint8_t>, Error> HeadReader::ReadSome(size_t n) {
  if (Buffered() > 0) {
    size_t k = std::min(n, Buffered());
    std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(r_),
                             buf_.begin() + static_cast<ptrdiff_t>(r_ + k));
    r_ += k;
    return {out, {}};
  }
  std::vector<uint8_t> out(n);
  auto got = c_.Read(out);
  out.resize(got.n);
  return {out, got.err};
}

std::pair<std::vector<uint8_t>, Error> ConsumeHeader(HeadReader& r) {
  auto [first, err] = r.ReadLine();
  if (err) return {first, err};
  std::string_view line(reinterpret_cast<const char*>(first.data()), first.size());
  bool ok = false;
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
    if (line.starts_with(m)) ok = true;
  // Checked before reading on, so input that is not HTTP fails after one line instead of waiting
  // for an empty one.
  if (!ok) return {first, Errorf("invalid method or garbage: %s", utils::TrimSpace(line))};
  std::vector<uint8_t> all = first;
  for (;;) {
    auto [l, e] = r.ReadLine();
    all.insert(all.end(), l.begin(), l.end());
    if (e) return {all, e};
    // Accepts CR LF or a bare LF as the empty line; a one-byte line without an error can only be
    // LF.
    if ((l.size() == 2 && l[0] == '\r') || l.size() == 1) return {all, {}};
  }
}

// A root is a single segment: "/abc/" becomes "/abc", while "a/b" has an inner slash and becomes
// "", which means no root.
std::string NormalizePathRoot(std::string_view root) {
  std::string_view r = utils::TrimSpace(root);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || !std::all_of(r.begin(), r.end(), RootChar)) return "";
  return "/" + std::string(r);
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') r += '/';
  return r + std::string(path);
}

std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  // The added slash stops "/abcd/ws" from matching root "/abc". "/abc/ws" gives "/ws", and "/abc"
  // alone does not match.
  if (!path.starts_with(r + "/")) return {"", false};
  return {std::string(path.substr(r.size())), true};
}

}  // namespace torvane::transport::sudoku::httpmask

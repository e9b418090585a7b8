/*
 * Wraps a stream so that its opening exchange looks like one HTTP/1.1 request and response, after
 * which both directions pass through unchanged. Write and Read keep separate state: written_ marks
 * that the request has gone out, while head_read_ and pending_ carry the search for the end of the
 * response head. Neither waits for the other, so a Read before the first Write just waits for the
 * peer's head.
 */
#include "core/transport/httpdisguise/http_conn.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/common/http/utils/response_head.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::httpdisguise {

const char kDisguiseUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

namespace {

// A uniform index from 0 to n - 1. n must not be 0, as n - 1 would wrap around; the callers check
// for an empty list first. The generator is per thread, so it needs no lock.
size_t Pick(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The path as a request target: bytes outside the path characters are percent-encoded.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The percent sign is not in the list, so a path already escaped is escaped again: "%20"
    // becomes "%2520".
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Header values may not break the request: line breaks are dropped.
std::string Clean(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

std::string BuildDisguiseRequest(const HTTPConfig& config, size_t n) {
  const std::string path = config.Path.empty() ? "/" : config.Path[Pick(config.Path.size())];
  std::string host = config.Host;
  std::map<std::string, std::string> fields;  // canonical name -> the chosen value, sorted
  for (const auto& [name, values] : config.Headers) {
    if (values.empty()) continue;  // nothing to choose from: the header is left out
    // Names that differ only in case fall together here, and the later one in config.Headers order
    // wins.
    fields[websocket::CanonicalHeaderKey(name)] = values[Pick(values.size())];
  }
  if (auto it = fields.find("Host"); it != fields.end()) {
    host = it->second;
    fields.erase(it);
  }
  std::string ua = kDisguiseUserAgent;
  if (auto it = fields.find("User-Agent"); it != fields.end()) {
    ua = it->second;
    fields.erase(it);
  }
  // The length comes from n, so a configured one would be a second, conflicting header.
  fields.erase("Content-Length");
  std::string out = Clean(config.Method.empty() ? "GET" : config.Method) + " " + EscapePath(path) +
                    " HTTP/1.1\r\nHost: " + Clean(host) + "\r\nUser-Agent: " + Clean(ua) +
                    "\r\nContent-Length: " + std::to_string(n) + "\r\n";
  for (const auto& [k, v] : fields) out += Clean(k) + ": " + Clean(v) + "\r\n";
  out += "\r\n";
  return out;
}

HTTPConn::HTTPConn(net::ConnPtr stream, HTTPConfig config)
    : stream_(std::move(stream)), config_(std::move(config)) {}

net::IoResult HTTPConn::Write(std::span<const uint8_t> p) {
  if (written_) return stream_->Write(p);
  std::string req = BuildDisguiseRequest(config_, p.size());
  req.append(reinterpret_cast<const char*>(p.data()), p.size());
  net::IoResult w = stream_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.err) return {0, w.err};
  written_ = true;
  // Only payload bytes are counted; the caller knows nothing of the request in front of them.
  return {p.size(), {}};
}

net::IoResult HTTPConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  while (!head_read_) {
    // Looked for before the size check, so a head that ends exactly at the limit still passes.
    const size_t end = httputils::HeadEnd(pending_);
    if (end != std::string_view::npos) {
      head_read_ = true;
      pending_off_ = end;
      break;
    }
    if (pending_.size() >= httputils::kMaxResponseHead)
      return {0, Error::New("http: response head too large")};
    const size_t old = pending_.size();
    // Grows by up to 4096 bytes, cut at the limit, then shrinks to what was read. With 65000 bytes
    // pending, only 536 more are asked for.
    pending_.resize(std::min(httputils::kMaxResponseHead, old + 4096));
    net::IoResult r = stream_->Read(std::span(pending_).subspan(old));
    pending_.resize(old + r.n);
    if (r.err && r.n == 0) return {0, r.err};
  }
  if (pending_off_ < pending_.size()) {
    const size_t n = std::min(p.size(), pending_.size() - pending_off_);
    std::memcpy(p.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    if (pending_off_ == pending_.size()) {
      // The buffer is freed once drained, as later reads go straight to the stream.
      pending_.clear();
      pending_.shrink_to_fit();
      pending_off_ = 0;
    }
    return {n, {}};
  }
  return stream_->Read(p);
}

net::ConnPtr StreamHTTPConn(const net::ConnPtr& conn, HTTPConfig config) {
  return std::make_shared<HTTPConn>(conn, std::move(config));
}

}  // namespace torvane::transport::httpdisguise
